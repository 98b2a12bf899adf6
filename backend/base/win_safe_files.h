#pragma once
// Files that Windows will not let go at once. A file or folder that cannot be deleted
// while another program holds it open is renamed to a trash name and deleted later;
// listings skip those names.
#include <string_view>

namespace tsy::win_safe_files {

// Start of the name a deferred delete gives an entry.
inline constexpr std::string_view TRASH_PREFIX = ".tsy_trash.";
// The trash folder beside the projects (the clip layout's PROJECTS_TRASH).
inline constexpr std::string_view PROJECTS_TRASH_NAME = ".tessaly_trash";

// Whether a bare name (no folder part) is deferred-delete trash.
bool is_trash_name(std::string_view name);

}  // namespace tsy::win_safe_files
