#pragma once
// The planning of a track's second, cropped pass: which stretches of frames are worth
// retracking in a window cut around a small object, which frame seeds each stretch, and
// the window of every frame of a stretch.
//
// Rules:
// - Boxes are pixel boxes on the plate: left column, top row, right column, bottom row,
//   all inclusive, keyed by 0-based frame index. A frame without a box has no pass-1 mask.
// - An object is small on a frame when the longer side of its box is below
//   `entered_below` of the plate's short side, where entered_below is the smaller of
//   1 / (1 + 2 x overscan) (beyond it the window, the box grown by the overscan on each
//   side, would not fit the plate) and CROP_RETRACK_ENTER_SHARE.
// - A stretch runs from a frame where the object is small to the last such frame before
//   the object grows past the limit, before more than MAX_BLIND_GAP_FRAMES frames in a
//   row have no box, or before the range ends; frames without a box inside it are
//   bridged. Only frames of range_lo..range_hi count. A stretch shorter than
//   MIN_CROP_CHUNK_FRAMES is no chunk.
// - A stretch is cut before each keyframe of `cut_at` inside it but the first; each
//   piece is a stretch of its own.
// - A chunk's seed is a frame of the stretch with a box (the tracker starts from its
//   pass-1 mask): the anchor of a recorded keyframe walk first, then any other keyframe,
//   then a correction frame, each the earliest of its kind; else the stretch's first
//   frame (a blind seed: the tracker meets the object from one side only).
// - The windows of a chunk share one size: the largest box of the chunk grown by the
//   overscan on each side (and by CROP_WINDOW_SIZE_RATE for a blind seed), centred on
//   each frame's box (a frame without one takes the nearest earlier box, else the nearest
//   later one) and kept on the plate. No plan when the chunk has no box or the window
//   would cover the whole plate.
// - The model input of a crop keeps the window's aspect; a window whose longer side is
//   below CROP_INPUT_MIN_SIDE is brought up to it, a larger one keeps its size.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tsy::two_pass_track {

// The share of the plate's short side an object's box stays under to be retracked.
inline constexpr double CROP_RETRACK_ENTER_SHARE = 0.25;
// The fewest frames of a stretch worth its own cropped session.
inline constexpr int MIN_CROP_CHUNK_FRAMES = 8;
// The most frames in a row without a pass-1 mask that a stretch bridges.
inline constexpr int MAX_BLIND_GAP_FRAMES = 3;
// The window's growth for a chunk seeded on its first frame.
inline constexpr double CROP_WINDOW_SIZE_RATE = 1.25;
// The shortest longer side of the model input of a crop.
inline constexpr int CROP_INPUT_MIN_SIDE = 256;

// Left column, top row, right column, bottom row; inclusive.
using PixelBox = std::array<int, 4>;
// One recorded keyframe walk: window start, window end, anchor frame.
using Walk = std::array<std::int64_t, 3>;

struct WalkChunk {
    std::int64_t start = 0;
    std::int64_t end = 0;  // inclusive
    std::int64_t seed = 0;
    bool operator==(const WalkChunk&) const = default;
};

// The share of the short side below which an object counts as small.
double entered_below(double overscan, double share = CROP_RETRACK_ENTER_SHARE);

struct WalkChunkOptions {
    // None: layer_crop's overscan() at the time of the call.
    std::optional<double> overscan = std::nullopt;
    std::vector<std::int64_t> keyframes{};
    std::vector<std::int64_t> corrective_frames{};
    // Keyframes that govern the frames after them: a chunk ends before each one but the
    // first of its stretch and the next begins on it, so no chunk carries one keyframe's
    // object over another's frames.
    std::vector<std::int64_t> cut_at{};
};

// The chunks of range_lo..range_hi, in frame order.
std::vector<WalkChunk> plan_walk_chunks(const std::map<std::int64_t, PixelBox>& pixel_boxes,
                                        const std::vector<Walk>& walks, std::int64_t range_lo, std::int64_t range_hi,
                                        int plate_w, int plate_h, const WalkChunkOptions& options = {});

struct CropPlan {
    // One window per frame of the chunk, entry i for its frame i.
    std::vector<PixelBox> windows{};
    // Width, height.
    std::pair<int, int> crop_input{0, 0};
    bool operator==(const CropPlan&) const = default;
};

struct CropPlanOptions {
    // The window's growth over the overscan; none: no growth.
    std::optional<double> size_rate = std::nullopt;
    // None: layer_crop's overscan() at the time of the call.
    std::optional<double> overscan = std::nullopt;
};

// The windows of a chunk of `frame_count` frames from its boxes keyed by the frame's
// position in the chunk (keys outside 0..frame_count-1 are ignored); none when no window
// fits.
std::optional<CropPlan> plan_crop_windows(const std::map<std::int64_t, PixelBox>& local_boxes,
                                          std::int64_t frame_count, int plate_w, int plate_h,
                                          const CropPlanOptions& options = {});

}  // namespace tsy::two_pass_track
