#pragma once
// One row of the clip layout's container table: a folder under a clip root that a deletion
// may have to reason about, with its ownership class and, for keyed folders, how its
// children are named. The clip layout owns the table; the record lives here so that the
// deleter can judge a folder against a row without knowing the layout.
#include <optional>
#include <string>
#include <string_view>

namespace tsy::container_record {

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

// The clip's trash folder, clip-relative.
inline constexpr std::string_view TRASH = ".tessaly/trash";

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

}  // namespace tsy::container_record
