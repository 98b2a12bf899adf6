#pragma once
// The smooth colour squeeze: the outer part of every subject's soft band takes a smooth
// continuation of the colour deeper inside the subject, in linear light.
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct ColourSqueezeOptions {
    double solid_thr = detail::SOLID_THR;
    // The transfer `fg` is encoded with.
    std::string transfer = "linear";
    // The squeeze's strength, clipped to 0..1; absent: the largest squeeze share.
    std::optional<double> amount;
    // Called first thing for every subject and inside every solve.
    std::function<void()> check_cancel;
};

// The squeeze's collar depth: min(radius, max(0.5 * largest donor depth, 1.0)).
double squeeze_join_width(double largest_depth, double radius);

// For every 8-connected subject of alpha > 0 that has donors (squeeze_donors), a soft
// pixel and a pixel that is no donor: the deep donors (at least join_width deep) are held,
// a harmonic field over the subject grows from them (the shallow donors anchored to their
// own colour with weight 16 smoothstep(depth / join_width)^4), and every pixel of the
// subject that is not held moves toward the field by smoothstep(amount / 0.1), in linear
// light. Answers `fg` itself when the resolved amount is 0; otherwise a new float32 copy
// of fg with the moved pixels re-encoded; every other pixel keeps fg's value exactly.
// Non-convergence raises RuzevuzidError (see harmonic_colour_field).
cv::Mat smooth_colour_squeeze(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                              const ColourSqueezeOptions& options = {});

}  // namespace tsy::bordergrow
