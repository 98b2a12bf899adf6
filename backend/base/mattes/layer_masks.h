#pragma once
// A layer's hard masks as the pipelines see them: whether a layer has masks of its own on
// disk, and boxes in coordinates normalised to the frame.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <cstddef>
#include <vector>

#include "backend/base/mattes/layer_artifacts.h"

namespace tsy::layer_masks {

// (x0, y0, x1, y1) as fractions of the frame's width and height.
using NormBox = std::array<double, 4>;

// The box covering both; `box` itself when there is no box so far. Not clamped.
NormBox union_norm_bbox(const std::optional<NormBox>& so_far, const NormBox& box);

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

}  // namespace tsy::layer_masks
