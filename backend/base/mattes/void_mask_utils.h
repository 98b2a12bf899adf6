#pragma once
// The quad mask of an object-removal run: one grey level per pixel saying what happens to
// it. The run's mask builder writes these levels and the removal engine reads them back,
// so both take them from here. A movie codec moves levels a little, so a read-back value
// is snapped to the nearest level rather than compared exactly.
#include <cstdint>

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

}  // namespace tsy::void_mask_utils
