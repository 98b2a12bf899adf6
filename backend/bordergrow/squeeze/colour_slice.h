#pragma once
// The edge slice along the matte's soft band: the sampling maps that move colour along
// the matte's slope, the colour slice (a squeeze or a spread), and the density slice of
// the working matte.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct SliceMapsOptions {
    double solid_thr = detail::SOLID_THR;
};

// The absolute sampling maps (map_x, map_y), float32 H x W in the form cv::remap takes:
// each pixel samples t pixels against the slope of the matte blurred by GRID_SIGMA_PX
// (away from the core for t > 0), with t = travel * clip(|grad alpha| * width, 0, 1),
// bounded to [-distance to solid, distance to empty] (3 x 3 chamfer). `alpha` is reduced
// with one_plane; travel and width are H x W or 1 x 1. Maps are not clamped to the frame.
std::pair<cv::Mat, cv::Mat> colour_slice_maps(const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                                              const SliceMapsOptions& options = {});

struct ColourSliceOptions {
    double solid_thr = detail::SOLID_THR;
    // A ready pair (map_x, map_y) for the spread; computed when absent.
    std::optional<std::pair<cv::Mat, cv::Mat>> maps;
    std::string transfer = "linear";
    std::optional<double> amount;
    std::function<void()> check_cancel;
};

// The colour slice of one frame. With no open-band pixel (0 < alpha < solid_thr) answers
// `fg` itself. With a positive amount, or any negative travel anywhere, answers
// smooth_colour_squeeze of the frame. Otherwise every open-band pixel takes, in all
// channels, the colour of fg (as float32, in its own encoding) read bilinearly through
// the maps with a replicated border; every other pixel keeps fg's value; a new float32
// array.
cv::Mat slice_colour_along_band(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                                const ColourSliceOptions& options = {});

struct DensitySliceOptions {
    double solid_thr = detail::SOLID_THR;
};

// The working matte (one_plane, float32) with each open-band pixel moved to
// clip(alpha + travel * |grad alpha|, 0, 1); every other pixel unchanged, so the matte's
// support never grows. Always a new float32 array; travel is read only when there is a
// band (H x W, or 1 x 1).
cv::Mat slice_matte_density(const cv::Mat& alpha, const cv::Mat& travel, const DensitySliceOptions& options = {});

}  // namespace tsy::bordergrow
