#pragma once
// The container table: every folder under a clip root that a deletion may have to
// reason about, with its ownership class and, for keyed folders, how its children are
// named. The deleter walks this table instead of naming folders of its own; classify
// tells which declared folder a clip-relative path belongs to (the deepest one wins).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::shotdirs {

// Ownership classes.
inline constexpr std::string_view LAYER_KEYED = "layer-keyed";
inline constexpr std::string_view RUN_KEYED = "run-keyed";
inline constexpr std::string_view CLIP_TRANSIENT = "clip-transient";
inline constexpr std::string_view SOURCE_CLASS = "source";
inline constexpr std::string_view DELIVERY = "delivery";
inline constexpr std::string_view QUARANTINE = "quarantine";
inline constexpr std::string_view TRASH_CLASS = "trash";
inline constexpr std::string_view OUT_OF_SCOPE = "out-of-scope";

// Child kinds.
inline constexpr std::string_view CHILD_DIR = "dir";
inline constexpr std::string_view CHILD_FILE = "file";
inline constexpr std::string_view CHILD_RUN = "run";

struct Container {
    std::string rel;                   // clip-relative, "/"-joined, no leading/trailing "/"
    std::string cls;                   // one of the ownership classes
    std::optional<std::string> child = std::nullopt;   // "dir", "file" or "run"
    std::optional<std::string> tag = std::nullopt;     // "layer" or "obj"
    std::optional<std::string> engine = std::nullopt;  // engine id, "review", "hard-mask", "cleanup.<kind>"
    std::string note = "";
    bool partial = false;

    // Number of "/"-separated parts of rel.
    int depth() const;
    // "<Container <rel> <cls>>".
    std::string repr() const;
};

using ContainerList = std::vector<Container>;

// The whole table in order. The same list is handed out until the registry's engine
// ids or folders (or the cleanup kinds) change; callers must not change it.
std::shared_ptr<const ContainerList> containers();

// The declared container that a clip-relative path lies in, or none; ties of depth go
// to the earlier row. Backslashes count as "/", leading and trailing "/" are dropped.
// A path with a ".." part or a NUL, a drive-letter form ("C:/...") or a network form
// ("//server/...") raises ValueError instead of being judged by the folder it seems to
// start in. Pass a std::filesystem::path as its generic_string().
std::optional<Container> classify(std::string_view rel);

namespace detail {
// The cache key: (engine id, engine folder) pairs, then (kind id, kind folder) pairs.
std::vector<std::pair<std::string, std::string>> container_key();
}  // namespace detail

}  // namespace tsy::shotdirs
