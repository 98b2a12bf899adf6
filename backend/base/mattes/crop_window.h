#pragma once
// Measurements of a mask's object for crop planning.
//
// Foreground: a nonzero pixel of an integer mask, a pixel above 0.5 of a floating-point
// mask. A mask with several channels counts a pixel as foreground when any channel is.
// Both functions only read the mask and may be called from several threads at once.
#include <array>
#include <optional>

#include <opencv2/core.hpp>

namespace tsy::crop_window {

// Any foreground pixel? An empty mask has none.
bool mask_has_foreground(const cv::Mat& mask);

// The box of the foreground as (left column, top row, right column, bottom row), the right
// column and bottom row inclusive (a single pixel at the top-left corner gives 0, 0, 0, 0);
// none for a mask without foreground.
std::optional<std::array<int, 4>> mask_bbox(const cv::Mat& mask);

// The foreground as an 8-bit single-channel mask of 0 and 255.
cv::Mat foreground_of(const cv::Mat& mask);

}  // namespace tsy::crop_window
