#pragma once
// Copies of source media into a clip, made under a temporary name in the target's folder
// and renamed into place once complete, so an interrupted copy never looks finished.
#include <filesystem>

namespace tsy::project::detail {

// Copies src to dst keeping its modification and access times and its permission bits;
// replaces dst when it exists. Raises filesystem_error naming the file on failure, and
// leaves no partial dst behind.
void copy_with_times(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace tsy::project::detail
