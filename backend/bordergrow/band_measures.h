#pragma once
// Band measures of a matte: how wide its soft band is through each pixel.
#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct BandThicknessOptions {
    double solid_thr = detail::SOLID_THR;  // density at or above: solid
};

// At every pixel, the distance to the nearest solid pixel plus the distance to the
// nearest empty pixel (density at or below 0), both OpenCV's L2 transform with a 3 x 3
// mask (0.955 per straight step, 1.3693 per diagonal step), as float32 H x W. The
// density is reduced with one_plane and read as float32, never rescaled. Inside the
// band this is the band's full width; on a solid pixel the distance to empty, on an
// empty pixel the distance to solid. A plane without solid (or without empty) pixels
// gives OpenCV's very large distance everywhere; callers check beforehand.
cv::Mat band_thickness(const cv::Mat& density, const BandThicknessOptions& options = {});

}  // namespace tsy::bordergrow
