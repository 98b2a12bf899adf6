#pragma once
// Copies of source media into a clip, made under a temporary name in the target's folder
// and renamed into place once complete, so an interrupted copy never looks finished.
#include <filesystem>

namespace tsy::project::detail {

// Copies src to dst whole keeping its modification and access times; the copy takes the
// modes the umask gives (a source downloaded private stays readable to the project's
// group). Replaces dst when it exists. Raises filesystem_error naming the file with the
// system's words on failure (a full disk included), and leaves no partial dst behind.
void copy_with_times(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace tsy::project::detail
