#pragma once
// Which inventory entry a key names, where its files may sit (one candidate in every
// models folder), whether they are present, and which path a load site opens. Presence
// is judged by names and sizes, never by content, and every call probes the disk again;
// nothing is created, written or cached.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/weightdirs/inventory.h"

namespace tsy::weightdirs {

namespace fs = std::filesystem;

// The install root joined with the entry's whole rel_path; no probe.
fs::path model_path(std::string_view key);

// True when the entry's weights are at one of its candidate locations. A folder holding
// DOWNLOAD_INCOMPLETE_MARKER counts as absent for every kind but "file", and a copy with
// an empty file (an interrupted copy or download) is broken, not present.
bool is_present(const ModelSpec& spec);

// What the listing says of an entry: present at some candidate location; else broken
// when some candidate stands by its names but holds an empty file; else missing.
enum class ModelState { present, broken, missing };
ModelState model_state(const ModelSpec& spec, const std::optional<fs::path>& root = std::nullopt);
std::string_view to_string(ModelState state);

// The first candidate where the entry is present, else the first broken one, else the
// candidate in the first models folder (which need not exist). KeyError for an unknown key; never ModelNotFoundError.
fs::path resolve_model_path(std::string_view key, const std::optional<fs::path>& root = std::nullopt);

struct MissingOptions {
    std::vector<Req> levels = {Req::required};
};
// The absent entries at the given requirement levels, in inventory order.
std::vector<ModelSpec> missing(const MissingOptions& options = {});

struct ValidationReport {
    std::vector<ModelSpec> missing{};
    bool ok() const { return missing.empty(); }
};
ValidationReport validate(const std::vector<Req>& strict_levels = {Req::required});

namespace detail {
// One candidate per models folder, highest precedence first: the folder joined with
// rel_path less "models/". Empty for a rel_path outside "models/".
std::vector<fs::path> _locations(const ModelSpec& spec,
                                 const std::optional<fs::path>& project_root = std::nullopt);
std::vector<fs::path> _candidate_paths(const ModelSpec& spec,
                                       const std::optional<fs::path>& project_root = std::nullopt);
// The presence rule of the entry's kind at one path, by names alone.
bool _stands_at(const fs::path& p, const ModelSpec& spec);
// The entry stands at the path but a file of it is empty: the file itself for a "file"
// entry, any file below the folder for the other kinds.
bool _broken_at(const fs::path& p, const ModelSpec& spec);
// Stands there and is not broken.
bool _present_at(const fs::path& p, const ModelSpec& spec);
// True when some path below `folder` matches the "/"-separated shell pattern (with "*",
// "?", "[...]" and "**" for any depth); stops at the first match.
bool glob_any(const fs::path& folder, std::string_view pattern);
}  // namespace detail

}  // namespace tsy::weightdirs
