#pragma once
// A rename that never replaces what stands at the target. A plain rename(2) silently
// replaces an existing target, which turns a name that two writers meet on into a lost
// file; every rename that must not do that goes through here.
#include <filesystem>
#include <string>

namespace tsy::safe_rename {

// Moves `from` to `to` (meant for a new name in the same folder) in one step. Never
// replaces: an existing `to` raises std::filesystem::filesystem_error with "file exists"
// (std::errc::file_exists) and leaves both names as they were. Any other failure raises
// the same error type carrying the operating system's code; `from` then stays where it
// was. Where the file system has no no-replace rename, a hard link to the new name and
// the removal of the old one stand in for it, so the old name goes only once the new one
// stands (folders cannot move that way there).
// Each name's folder is reached as held_folder::HeldFolder::open reaches a folder (below a
// folder a job pinned, through the pin and following no link), so a folder swapped for a
// link on the way never has another folder's file moved or, in the stand-in, removed.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same between the names `from` and `to` (bare names) of the open folders `from_dir`
// and `to_dir`; `shown_from` and `shown_to` are their paths, for the fence and messages.
void rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                          const std::filesystem::path& shown_from, const std::filesystem::path& shown_to);

namespace detail {
// The stand-in for file systems without a no-replace rename: link, then unlink.
void link_then_unlink(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace detail

}  // namespace tsy::safe_rename
