#pragma once
// The matte around its solid core: distances out of and into the core, and the band's
// median width.
#include <opencv2/core.hpp>

namespace tsy::bordergrow {

// The band over which the core's band width is measured: alpha (one_plane of it) above
// dust (detail::DUST_ALPHA, compared in the plane's own type) and not core, as a 0/1
// mask. `core` is an H x W mask of the plane's size, else ValueError.
cv::Mat measured_band(const cv::Mat& alpha, const cv::Mat& core);

struct CoreBandGeometry {
    cv::Mat outward;     // float32 H x W: distance to the nearest core pixel, 0 on core
    cv::Mat depth;       // float32 H x W: core pixels' distance to the nearest non-core pixel
    double width = 1.0;  // median of outward over the band, at least 1.0; 1.0 for no band
};

// OpenCV's L2 transform with a 3 x 3 mask, measured to pixels inside the array only.
// The median of an even count is the mean of the two middle values. `core` and `band`
// are masks of one size, else ValueError.
CoreBandGeometry core_band_geometry(const cv::Mat& core, const cv::Mat& band);

}  // namespace tsy::bordergrow
