#pragma once
// The quad mask of an object-removal run: one grey level per pixel saying what happens to
// it. The run's mask builder writes these levels and the removal engine reads them back,
// so both take them from here. A movie codec moves levels a little, so a read-back value
// is snapped to the nearest level rather than compared exactly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::void_mask_utils {

// The object itself: removed and filled.
inline constexpr std::uint8_t QUAD_REMOVE = 0;
// Where the object and the area it affects overlap: removed and filled.
inline constexpr std::uint8_t QUAD_OVERLAP = 63;
// What the object affects (its shadow, its reflection): rebuilt as well.
inline constexpr std::uint8_t QUAD_AFFECTED = 127;
// Everything else: left exactly as it is.
inline constexpr std::uint8_t QUAD_KEEP = 255;

// The level nearest to a read-back grey value; a value halfway between two levels takes
// the lower one, which fills rather than keeps.
std::uint8_t quad_level(std::uint8_t value);

// True for the levels whose pixels the engine replaces.
inline bool is_hole_level(std::uint8_t level) { return level != QUAD_KEEP; }

// Every pixel of an 8-bit single-channel quad mask snapped to its level.
cv::Mat snap_quad_levels(const cv::Mat& grey);

// 255 where the quad mask (8-bit, single channel, any grey values) asks for a fill,
// 0 elsewhere.
cv::Mat hole_from_quad(const cv::Mat& grey);

// --- Mask frames and delivered frames ----------------------------------------------------

// The frame number a mask file's name carries: the last run of digits in its stem
// ("mask_1005.png", "1005.png", "layer.1005.png"); none for a name without digits.
std::optional<std::int64_t> _mask_frame_index(const std::filesystem::path& file);

// The mask PNGs of `masks_dir` (regular files ending in ".png" in any case, hidden names
// left out) in frame order: numbered names by their number, then names without a number in
// natural order. With a range (first and last array index, both included) a numbered mask
// counts only when its number, turned into an array index against `start_frame`, lies in
// the range; a mask without a number always counts. A folder that cannot be listed raises.
std::vector<std::filesystem::path> _list_sorted_mask_frames(
    const std::filesystem::path& masks_dir,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& frame_range = std::nullopt,
    std::int64_t start_frame = 0);

// The frames a pass delivered into `folder`: its EXR files (".exr" in any case, hidden names
// left out), sorted by name. A folder that cannot be listed raises.
std::vector<std::filesystem::path> result_frames(const std::filesystem::path& folder);

}  // namespace tsy::void_mask_utils
