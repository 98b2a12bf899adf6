#pragma once
// How old a layer's results are against the frames they were made from: per disk number,
// the file time of each frame in a folder, and the results older than a source frame of
// the same number.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace tsy::result_age {

// The disk number of every PNG frame directly in `folder` (read off its name; hidden and
// staging names left out) and its file's modification time in nanoseconds; empty for a
// folder that does not exist. A number met twice keeps the newer time.
std::map<std::int64_t, std::int64_t> folder_times(const std::filesystem::path& folder);

// The disk numbers of `disks`, in their order, whose result frame in `result_dir` is
// older than the frame of the same number in any folder of `sources`. A disk without a
// result, a source folder that is none or absent and a source without that frame count
// as not older.
std::vector<std::int64_t> stale_disks(const std::filesystem::path& result_dir, const std::vector<std::int64_t>& disks,
                                      const std::vector<std::optional<std::filesystem::path>>& sources);

}  // namespace tsy::result_age
