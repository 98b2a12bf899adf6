#pragma once
// Foreground colour carried outward past the matte's edge.
#include <optional>

#include <opencv2/core.hpp>

#include "backend/bordergrow/nearest_fill.h"

namespace tsy::bordergrow {

struct ExtendOptions {
    // Known (inside) pixels have alpha strictly above this.
    double threshold = 0.0;
    // The nearest lookup of the known mask, when the caller kept one; used unchanged.
    std::optional<NearestLookup> nearest;
    // Write into a float32 fg instead of a copy.
    bool inplace = false;
};

// Every pixel outside the matte (alpha <= threshold) within `extend_px` (truncated to a
// whole number; the bound is inclusive) of it takes the colour of its nearest pixel
// inside, each channel clamped to [0, 1]; all other pixels keep fg's colour, unclamped.
// The ring is measured in the lookup's distance. Answers fg itself, untouched, when
// extend_px is 0 or less, or when no lookup is given and the matte is inside nowhere or
// everywhere; else a float32 array: fg itself with `inplace` and a float32 fg, a new
// array otherwise (the caller's fg untouched). Mismatched shapes raise ValueError.
cv::Mat extend_foreground(const cv::Mat& fg, const cv::Mat& alpha, double extend_px,
                          const ExtendOptions& options = {});

}  // namespace tsy::bordergrow
