#pragma once
// Files that Windows will not let go at once. A file or folder that cannot be deleted
// while another program holds it open is renamed to a trash name and deleted later;
// listings skip those names. The deletes here report what happened instead of throwing,
// so a best-effort cleanup can log a failure and go on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/held_folder.h"

namespace tsy::win_safe_files {

// Start of the name a deferred delete gives an entry.
inline constexpr std::string_view TRASH_PREFIX = ".tsy_trash.";
// The trash folder beside the projects (the clip layout's PROJECTS_TRASH).
inline constexpr std::string_view PROJECTS_TRASH_NAME = ".tessaly_trash";

// Whether a bare name (no folder part) is deferred-delete trash.
bool is_trash_name(std::string_view name);

// True when the path itself is a link (a symbolic link; on Windows also a junction or
// another reparse point). A missing path gives false; never throws.
bool is_reparse_point(const std::filesystem::path& path);

// Reasons a delete reports.
inline constexpr std::string_view REASON_DELETED = "deleted";
inline constexpr std::string_view REASON_TRASHED = "trashed";
inline constexpr std::string_view REASON_NOT_FOUND = "not_found";
inline constexpr std::string_view REASON_NOT_A_FILE = "not_a_file";
inline constexpr std::string_view REASON_NOT_A_FOLDER = "not_a_folder";

struct DeleteResult {
    bool deleted = false;  // the entry is gone
    // REASON_DELETED or REASON_TRASHED when gone; otherwise why not: REASON_NOT_FOUND,
    // REASON_NOT_A_FILE, REASON_NOT_A_FOLDER or the operating system's text.
    std::string reason{};
    // Where a tree went when it was moved into a trash folder.
    std::optional<std::filesystem::path> moved_to{};
};

// Deletes one file (a link counts as a file and is removed itself, never its target).
// A folder is refused with REASON_NOT_A_FILE.
DeleteResult safe_delete(const std::filesystem::path& path);

struct SafeDeleteTreeOptions {
    // When given, the tree is moved into a fresh folder below it instead of being deleted in
    // place (falling back to deleting in place when it cannot be moved there), and the trash
    // is then brought within its bound (deletion::prune_trash, this move kept last).
    std::optional<std::filesystem::path> trash_root = std::nullopt;
};

// Deletes a folder and everything in it. A link is removed itself, never followed; a file is
// refused with REASON_NOT_A_FOLDER.
DeleteResult safe_delete_tree(const std::filesystem::path& path, const SafeDeleteTreeOptions& options = {});

// A new folder below `trash_root` that no other move uses ("<time>-<pid>-<n>", the local
// time of the moment the trash's file server gives, never this host's clock), created
// together with `trash_root`. filesystem_error when it cannot be made.
std::filesystem::path new_trash_batch(const std::filesystem::path& trash_root);

// The same in the trash folder held open: the batch is made in it (never at a name a link
// or anything else took first) and handed back held, so that what is moved into it lands
// in the batch made whatever its path leads to meanwhile.
held_folder::HeldFolder new_trash_batch_in(const held_folder::HeldFolder& trash_root);

// Removes the entry `name` of the held folder `parent` and, for a folder, everything below
// it, each entry reached through its own folder's descriptor and none followed when it is
// a link: a folder swapped for a link meanwhile loses the link alone, never what it leads
// to. An entry that cannot be removed is told to `on_error` (its path below parent.path(),
// the system's words) and left, and the walk goes on. True when the entry is gone (also
// when it was not there).
bool remove_tree_in(const held_folder::HeldFolder& parent, const std::string& name,
                    const std::function<void(const std::filesystem::path&, const std::string&)>& on_error = {});

}  // namespace tsy::win_safe_files
