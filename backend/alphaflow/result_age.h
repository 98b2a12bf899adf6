#pragma once
// How old a layer's results are against the frames they were made from: per disk number,
// the file time of each frame in a folder, and the results older than a source frame of
// the same number.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::result_age {

// The disk number of every PNG frame directly in `folder` (read off its name; hidden and
// staging names left out) and its file's modification time in nanoseconds; empty for a
// folder that does not exist. A number met twice keeps the newer time.
std::map<std::int64_t, std::int64_t> folder_times(const std::filesystem::path& folder);

// The content identity of a frame file: a digest of its bytes; none when it cannot be read.
std::optional<std::string> content_identity(const std::filesystem::path& file);

// The content identity of the frame of each of `disks` directly in `folder`, by disk
// number as text, for the disks that have a readable frame there.
Json folder_identities(const std::filesystem::path& folder, const std::vector<std::int64_t>& disks);

// How a source folder is named in the record of what the results of `result_dir` were made
// from: its path relative to the result folder, so that the record holds in a project
// moved or copied whole, and equals a fresh project's.
std::string source_key(const std::filesystem::path& result_dir, const std::filesystem::path& source);

// The disk numbers of `disks`, in their order, whose result frame in `result_dir` was not
// made from the current frame of the same number in a folder of `sources`. A result is
// current for the content it was made from: when `made_from` (source folder's source_key ->
// disk as text -> identity, the form folder_identities gives) holds the identity of the
// source frame the result was made from, and `made` (disk as text -> the content identity
// of the result frame the record was written with, the form folder_identities gives) says
// the result frame is still that one, the result is stale when the source frame's content now differs, whatever
// its file time says (a copy put back keeps its old time). Without a recorded identity, or
// with one written for another result frame than the one there now (rewritten by a run
// that kept no record), a result older than its source frame is stale. A disk without a
// result, a source folder that is none or absent and a source without that frame count as
// current.
std::vector<std::int64_t> stale_disks(const std::filesystem::path& result_dir, const std::vector<std::int64_t>& disks,
                                      const std::vector<std::optional<std::filesystem::path>>& sources,
                                      const Json& made_from = Json(), const Json& made = Json());

}  // namespace tsy::result_age
