#pragma once
// The harmonic colour field: a region's colours filled from the known colours around it
// by a sparse solve, each pixel the mean of its usable neighbours.
#include <functional>

#include <opencv2/core.hpp>

namespace tsy::bordergrow {

// The one failure text of the field: a channel whose solve missed the tolerance.
inline constexpr const char* NOT_CONVERGED_TEXT =
    "Smooth edge colour did not converge; no approximate result was delivered";

struct HarmonicOptions {
    // H x W real weights (empty: none) pulling each pixel to solve toward its own colour;
    // read as float32, only at the pixels to solve.
    cv::Mat anchor_weight;
    // Called once before each channel's solve and once after every solver iteration;
    // what it raises passes out unchanged.
    std::function<void()> check_cancel;
};

// `src` (H x W x 3, any real type, read as float32) with every pixel of `domain` that is
// not `known` solved so that it equals the mean of its four neighbours that lie inside
// the image and inside `domain` (plus, with an anchor weight w, w times its own colour
// over a degree raised by w). Known pixels inside `domain` are the fixed values; pixels
// outside `domain` take no part. One float32 matrix serves the three channel solves,
// each started from the nearest known colour. Answers a new float32 H x W x 3 array,
// equal to src everywhere else; a copy at once when there is nothing to solve or no
// known pixel at all. A channel that misses the tolerance within 2000 iterations raises
// RuzevuzidError NOT_CONVERGED_TEXT. Inputs are not validated beyond that.
cv::Mat harmonic_colour_field(const cv::Mat& src, const cv::Mat& known, const cv::Mat& domain,
                              const HarmonicOptions& options = {});

}  // namespace tsy::bordergrow
