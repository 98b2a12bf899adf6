#pragma once
// The donor pixels of the colour squeeze, the squeeze's per-pixel share, and the small
// array helpers the squeeze and slice code share.
#include <optional>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

namespace detail {

// `m` (a single-channel array of H x W, or 1 x 1 for one value everywhere) as a float32
// H x W plane; a new array unless m already is one. ValueError for any other shape.
cv::Mat broadcast_plane(const cv::Mat& m, cv::Size size, const char* what);

// The broadcast size of two planes (1 x 1 spreads over the other), ValueError when they
// do not broadcast.
cv::Size broadcast_size(const cv::Mat& a, const cv::Mat& b, const char* what);

// The median of the float32 `values` at the pixels of `mask`; for an even count the
// mean of the two middle values, taken in float32. The mask holds at least one pixel.
double median_over(const cv::Mat& values, const cv::Mat& mask);

// OpenCV's L2 distance (mask size 3 or 5) of each pixel of the 0/1 `mask` to the nearest
// 0 pixel, with everything beyond the array counting as 0 when `zero_border` is set.
cv::Mat distance_to_zero(const cv::Mat& mask, int mask_size, bool zero_border);

}  // namespace detail

// Per pixel, the share of the band's remaining reach r = max(width - GRID_BAND_PX, 0)
// that the squeeze travels: clip(-travel / max(r, 1e-6), 0, 1) where r > 1e-6, else 0.
// float32, of the broadcast shape of travel and width (each H x W or 1 x 1).
cv::Mat _squeeze_share(const cv::Mat& travel, const cv::Mat& width);

struct DonorOptions {
    double solid_thr = detail::SOLID_THR;
    // The share of the band's geometric width taken from the donors, clipped to 0..1;
    // absent: the largest squeeze share of the frame (then travel and width are read).
    std::optional<double> amount;
};

// The donor mask (0/1 CV_8U, alpha's size): for every 8-connected subject of alpha > 0
// with a solid pixel, its pixels at least `amount` of the way from the empty side to the
// core (distances of OpenCV's 5 x 5 chamfer; the frame's edge and other subjects count as
// empty side), withdrawn from their own edge at strong squeezes (amount above 0.5) by an
// inset of at most half the median band radius and half the core's greatest depth.
// Subjects without a solid pixel give none; a subject never gives donors to another.
cv::Mat squeeze_donors(const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                       const DonorOptions& options = {});

}  // namespace tsy::bordergrow
