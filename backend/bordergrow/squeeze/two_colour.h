#pragma once
// The two-colour reading of the plate (each pixel a mix of its nearest body and back
// colours), the band width it gives the edge, and the lift of a too thin working matte.
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct TwoColourOptions {
    double solid_thr = detail::SOLID_THR;
    std::string transfer = "linear";
    bool want_residual = true;
};

struct TwoColourFit {
    cv::Mat implied;  // float32 H x W in [0, 1]: 0 at the back colour, 1 at the body colour
    cv::Mat body;     // float32 H x W x 3: the clipped plate colour of the nearest solid pixel
    cv::Mat back;     // float32 H x W x 3: that of the nearest empty pixel
    std::optional<cv::Mat> residual;  // float32 H x W plate distance from the fitted mix
};

// Every pixel of the plate (channels 0..2, clipped to [0, 1]) read against the colour of
// its nearest solid pixel (alpha >= solid_thr) and of its nearest empty pixel (alpha
// <= 0): the projection, in linear light, of its colour onto the segment from back to
// body, clamped to the segment; with want_residual also the distance, in the plate's
// encoding, between the clipped pixel and the re-encoded mix. Soft alpha values play no
// part. Without a solid or an empty pixel the reading carries no meaning (callers check
// first). ValueError for a plate of fewer than three channels or of another size.
TwoColourFit two_colour_fit(const cv::Mat& plate_rgb, const cv::Mat& alpha, const TwoColourOptions& options = {});

struct EdgeBandOptions {
    std::string transfer = "linear";
    double solid_thr = detail::SOLID_THR;
};

// Per pixel, the narrower of the matte's band width and the width of the band that the
// plate's implied density draws (both band_thickness); the matte's band width alone when
// the matte has no solid or no empty pixel. float32 H x W.
cv::Mat edge_band_width(const cv::Mat& plate_rgb, const cv::Mat& alpha, const EdgeBandOptions& options = {});

struct LiftOptions {
    double solid_thr = detail::SOLID_THR;
    std::string transfer = "linear";
};

// The matte (a new float32 plane) raised to the implied density at soft pixels whose body
// and back colours lie more than SEPARATION_FLOOR apart, whose residual is at most
// MODEL_FITS and whose body colours vary by at most SEPARATION_FLOOR (box diagonal) over
// the 11 x 11 window around them. Never lowered; unchanged without solid, empty or soft
// pixels.
cv::Mat lift_thin_alpha(const cv::Mat& plate_rgb, const cv::Mat& alpha, const LiftOptions& options = {});

}  // namespace tsy::bordergrow
