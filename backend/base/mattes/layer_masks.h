#pragma once
// A layer's hard masks as the pipelines see them: whether a layer has masks of its own on
// disk, and boxes in coordinates normalised to the frame.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/mattes/layer_artifacts.h"

namespace tsy::layer_masks {

// (x0, y0, x1, y1) as fractions of the frame's width and height.
using NormBox = std::array<double, 4>;

// The box covering both; `box` itself when there is no box so far. Not clamped.
NormBox union_norm_bbox(const std::optional<NormBox>& so_far, const NormBox& box);
// The box covering both boxes. Not clamped.
NormBox union_norm_bbox(const NormBox& a, const NormBox& b);

// The whole frame.
inline constexpr NormBox FULL_FRAME_BBOX = {0.0, 0.0, 1.0, 1.0};
// How far pad_norm_bbox widens a box on each side, as a share of the frame.
inline constexpr double NORM_BBOX_PAD = 0.02;
// The box widened by NORM_BBOX_PAD on every side and clamped into the frame, so that a crop
// made from a tracked box keeps the edge the masks' pixels stopped short of.
NormBox pad_norm_bbox(const NormBox& box);

// The folder of a layer's tracked masks under a clip root: the segmentation mask folder
// ("alpha/Hard") joined with the layer's folder ("layer_<id>").
std::filesystem::path sam_layer_mask_dir(const std::filesystem::path& clip_root, std::int64_t layer_id);

// Whether `layer` has tracked masks of its own under `clip_root`: its mask folder exists,
// carries the segmenter's identity stamp for this layer (so a folder left by another
// layer under the same id does not count), and holds at least one mask frame (a ".png"
// file whose name carries a trailing frame number). No clip root gives false. `start_frame`, the
// clip's first disk frame number, does not narrow the frames that count. Errors of the
// file system give false.
bool layer_offers_masks(const std::optional<std::filesystem::path>& clip_root,
                        const layer_artifacts::ArtifactOwner& layer, std::int64_t start_frame);

// Where a list of frame numbers (or indices) first breaks its run: none when every
// number follows its predecessor by one (an empty or one-item list too), otherwise the
// position g >= 1 of the first number that does not, so that numbers[g - 1] and numbers[g]
// stand on either side of the first hole.
std::optional<std::size_t> first_gap(const std::vector<std::int64_t>& numbers);

// A clip's range as 0-based array indices, both inclusive.
using FrameRange = std::pair<std::int64_t, std::int64_t>;

// What a layer record tells about where its masks lie.
struct LayerMaskSource {
    std::int64_t object_id = 0;
    std::optional<std::string> masks_dir_str{};  // a folder of its own (relative: under the clip root)
};

// The layer's mask folder: its own folder when it names an existing one, else its tracked
// mask folder (sam_layer_mask_dir) when that exists; none when neither does. The masks are
// read where they lie, so `materialize` finds nothing to build; `start_frame` does not
// narrow the folder.
std::optional<std::filesystem::path> resolve_layer_mask_dir(const std::filesystem::path& clip_root,
                                                            const LayerMaskSource& layer, std::int64_t start_frame,
                                                            bool materialize);

// The folder whose masks' ages decide whether a layer's earlier results are older than
// their masks: the layer's mask folder in the clip's own tree (resolve_layer_mask_dir),
// else the layer's tracked mask folder, which may not exist yet.
std::filesystem::path mask_age_dir(const std::filesystem::path& clip_root, const LayerMaskSource& layer);

// The folder of `layer`'s own result of `engine`: the first "alpha/<engine folder>/layer_<id>"
// below `clip_root`, in folder name order, whose identity stamp names this layer and this
// engine; none when there is none. A folder left under the same id by another layer never
// counts. Never throws for the disk's state.
std::optional<std::filesystem::path> owned_engine_result(const std::filesystem::path& clip_root,
                                                         const layer_artifacts::ArtifactOwner& layer,
                                                         std::string_view engine);

// Whether `folder` itself (not its subfolders) holds a mask frame: a ".png" file, in any
// case, whose name carries a trailing frame number. A missing or unreadable folder gives
// false; never throws.
bool dir_has_mask_pngs(const std::filesystem::path& folder);

// The range a clip's masks are expected to cover: the in/out markers when set, else every
// frame of a clip whose frame count is known (above 0); none otherwise.
std::optional<FrameRange> expected_clip_frame_range(std::int64_t clip_frame_count,
                                                    const std::optional<FrameRange>& in_out);

// The mask frames of one folder against a range: which indices hold a mask (a ".png"
// whose name ends in a frame number) and which lack one.
struct MaskCoverage {
    std::filesystem::path masks_dir{};
    FrameRange range{};
    std::vector<std::int64_t> present{};  // array indices inside the range, ascending
    std::vector<std::int64_t> missing{};  // array indices inside the range, ascending
};

// Lists the folder (not its subfolders); a listing error reaches the caller.
MaskCoverage inspect_mask_coverage(const std::filesystem::path& masks_dir, const FrameRange& range,
                                   std::int64_t start_frame);

// None when every frame of the range has a mask; otherwise a finished sentence naming the
// layer, how many frames lack a mask and the first of them by its disk number.
std::optional<std::string> incomplete_mask_coverage_message(const MaskCoverage& coverage, std::int64_t layer_id,
                                                            std::int64_t start_frame);

}  // namespace tsy::layer_masks
