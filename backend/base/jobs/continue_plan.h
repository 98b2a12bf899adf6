#pragma once
// Planning a continue run: which frames already have a result on disk, and the holes
// between them that the run still has to fill.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace tsy::continue_plan {

// The frame numbers of the alpha frames in one folder.
struct AlphaCoverageOptions {
    // Subtracted from each file's disk number: the clip's first disk number gives 0-based
    // array indices, 0 gives the disk numbers exactly as the file names carry them.
    std::int64_t start_frame = 0;
    // Inclusive bounds on the reported numbers (after start_frame is applied).
    std::int64_t lo = 0;
    std::int64_t hi = INT64_MAX;
};

// The numbers of the alpha frames directly inside `alpha_dir`: regular files, not hidden,
// ending in ".png", ".exr", ".jpg", ".jpeg", ".tif" or ".tiff" (in any case), whose name
// carries a frame number (frame_naming::parse_disk_number; a staging file such as
// "layer_1.1001.tmp.png" carries none). A folder that does not exist gives an empty set;
// any other listing failure reaches the caller as a filesystem_error naming the folder.
std::set<std::int64_t> alpha_coverage(const std::filesystem::path& alpha_dir, const AlphaCoverageOptions& options);

// One hole of a continue run: the frames start..end (inclusive) still to compute, and the
// covered frame the run carries on from. Walking "forward", the anchor is the covered
// frame just before the hole and the segment starts on it; walking "backward", it is the
// covered frame just after the hole and the segment ends on it. A hole at the edge of
// the range that has no covered neighbour on that side has no anchor and spans the hole
// alone.
struct ContinueSegment {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::int64_t> anchor{};

    bool operator==(const ContinueSegment&) const = default;
};

// The holes of first..last (inclusive) left by `covered` (numbers outside the range are
// ignored), in ascending order, for `direction` "forward" or "backward"; ValueError for
// another direction. An empty range (first > last) or a fully covered one gives none.
std::vector<ContinueSegment> continue_segments(const std::set<std::int64_t>& covered, std::int64_t first,
                                               std::int64_t last, std::string_view direction);

}  // namespace tsy::continue_plan
