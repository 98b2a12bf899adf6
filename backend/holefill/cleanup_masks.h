#pragma once
// A layer's masks made whole over a range for an object-removal run: every frame of the
// range gets a mask in a folder of the run's own, a frame without one taking the mask of
// its nearest neighbour, so the model sees the object on every frame.
#include <cstdint>
#include <filesystem>
#include <utility>

namespace tsy::cleanup_masks {

// Fills `out_dir` (created when needed) with one PNG per frame of `frame_range` (0-based
// array indices, inclusive): each present mask copied, each missing frame given the
// nearest present mask (the earlier one on a tie). Files keep the layer's naming, the
// number replaced by the frame's disk number. Each file is written under a temporary name
// and renamed into place. Answers `out_dir`. No mask in the range: ValueError naming the
// folder; a listing or copy error reaches the caller.
std::filesystem::path prepare_cleanup_masks(const std::filesystem::path& masks_dir,
                                            const std::filesystem::path& out_dir,
                                            const std::pair<std::int64_t, std::int64_t>& frame_range,
                                            std::int64_t start_frame);

}  // namespace tsy::cleanup_masks
