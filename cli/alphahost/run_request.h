#pragma once
// The one reading of a run request: its checks, in a fixed order, turn the request's
// parameters into a RunRequest with the frame list, the folders and the engine's run
// keywords. The run command and the read-ahead of an announced request read the same
// way; the read-ahead reads dry (nothing created, nothing swept, nothing said).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "cli/alphahost/engines.h"

namespace tsy::alphahost {

struct RunRequest {
    Json params;
    std::vector<std::string> names;
    std::int64_t total = 0;
    std::filesystem::path frames_dir;
    std::filesystem::path out_dir;
    std::optional<std::filesystem::path> masks_dir;
    Json mask_names;  // the request's "masks" as received (null when absent)
    Json engine_kwargs = Json::object();
    Json crop_kwargs = Json::object();
    std::optional<Json> lowered;
};

struct ParseOptions {
    std::function<void(const std::string&)> stage{};
    bool dry = false;
    std::function<void(const std::string&)> debug{};
};

// EngineError with the refusal texts; KeyError when frames_dir or out_dir is missing.
// Names taken from the request (frames, masks, marks) that could leave their folder are
// refused with an EngineError naming them.
RunRequest parse_run(Engine& engine, const Json& params, const ParseOptions& options = {});

// Removes the staging files that an ended writer left directly in `out_dir`
// (atomic_io::sweep_staging), logging each through `debug`.
void sweep_staging(const std::filesystem::path& out_dir, const std::function<void(const std::string&)>& debug);

// The support mask of frame `index`, or none.
std::optional<std::filesystem::path> support_mask_path(const std::optional<std::filesystem::path>& support_masks_dir,
                                                       const Json& support_mask_names, std::int64_t index);

// True when `name` stays inside its folder: a plain file name, no separator, not "." or
// "..", not absolute, no NUL.
bool safe_leaf_name(const std::string& name);

}  // namespace tsy::alphahost
