#pragma once
// Planning a continue: which frames already have a result on disk, and the holes between
// them that the run still has to fill. The track cuts a layer instance's holes (and the
// stretches whose masks were made from other keyframes) into segments anchored on the
// keyframe each is tracked from; the matting runs walk the holes of an alpha folder.
//
// Frames are 0-based frame indices of the clip unless a function says otherwise; ranges
// are inclusive at both ends.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsy::continue_plan {

// The three directions a track runs in.
extern const std::set<std::string> TRACK_DIRECTIONS;

// One stretch of work: a pass `direction` over start..end, started from the keyframe at
// `anchor`, or without anchor when no keyframe can reach it.
struct Segment {
    std::string direction{};
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::int64_t> anchor{};

    bool operator==(const Segment&) const = default;
    auto operator<=>(const Segment&) const = default;
};

struct SegmentHash {
    std::size_t operator()(const Segment& segment) const;
};

struct KeyframeSegmentsOptions {
    // The frames a pass may start from inside the window.
    std::vector<std::int64_t> keyframes{};
    // Frames whose masks were made from other keyframes: walked again although covered.
    std::optional<std::set<std::int64_t>> stale = std::nullopt;
    // The instance's own keyframes over the whole clip. A stale stretch is taken from the
    // owner that governs it when one of the start keyframes is that owner.
    std::optional<std::set<std::int64_t>> owners = std::nullopt;
    // Keyframes a two-way pass is to start from wherever they govern a hole (the keyframes
    // a later pass of the same job runs for): chosen before any other.
    std::optional<std::set<std::int64_t>> preferred = std::nullopt;
};

// The segments of start..end still to track in `direction`: the window's frames not in
// `covered`, plus `stale`, cut into holes (maximal stretches). A hole becomes a segment
// anchored on a keyframe from which the direction reaches it: forward the latest at or
// before it, backward the first at or after it, bidirectional the earliest of the
// keyframes that govern it (a preferred one first, then an owner for a stale hole). The
// segment is widened to take in the anchor and the keyframes that govern the hole (the
// nearest at or before its start, the nearest at or after its end), so that its frames
// are made with the prompts a whole track makes them with; a bidirectional segment also
// takes in the frame before its anchor when the window has one, which a whole track walks
// back to. The part of a hole that no keyframe reaches becomes a segment without anchor.
// Segments of one direction and anchor are merged into one. Ascending by start; an
// unknown direction counts as bidirectional.
std::vector<Segment> keyframe_segments(const std::set<std::int64_t>& covered, std::int64_t start, std::int64_t end,
                                       std::string_view direction, const KeyframeSegmentsOptions& options = {});

// The maximal stretches of lo..hi not in `covered`, ascending, as (first, last).
std::vector<std::pair<std::int64_t, std::int64_t>> uncovered_runs(const std::set<std::int64_t>& covered,
                                                                  std::int64_t lo, std::int64_t hi);

// Whether `frames` holds every frame of lo..hi (an empty window is covered).
bool covers_window(const std::set<std::int64_t>& frames, std::int64_t lo, std::int64_t hi);

struct ExistingMaskOptions {
    // The disk number of frame index 0: mask files are named by disk numbers.
    std::int64_t filename_start_frame = 0;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    // The layer whose folder it is; when given, only files of that layer's sequence count.
    std::optional<std::int64_t> layer_id = std::nullopt;
};

// The frame indices in lo..hi for which `layer_dir` holds a PNG mask file (a regular
// file, no link, not empty, neither hidden nor a staging name). A missing folder holds
// none.
std::set<std::int64_t> existing_mask_frames(const std::filesystem::path& layer_dir,
                                            const ExistingMaskOptions& options);

// ---- the matting runs' alpha coverage ----

// The frame numbers of the alpha frames in one folder.
struct AlphaCoverageOptions {
    // Subtracted from each file's disk number: the clip's first disk number gives 0-based
    // array indices, 0 gives the disk numbers exactly as the file names carry them.
    std::int64_t start_frame = 0;
    // Inclusive bounds on the reported numbers (after start_frame is applied).
    std::int64_t lo = 0;
    std::int64_t hi = INT64_MAX;
};

// The numbers of the alpha frames directly inside `alpha_dir`: regular files, neither
// hidden nor a staging name (dir_scan::is_hidden_or_staging), ending in ".png", ".exr",
// ".jpg", ".jpeg", ".tif" or ".tiff" (in any case), whose name carries a frame number
// (frame_naming::parse_disk_number). A folder that does not exist gives an empty set;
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
