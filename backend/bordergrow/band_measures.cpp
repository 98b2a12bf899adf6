/*
 * Adds two distance maps of one float plane, to solid and to empty, into a width per pixel.
 */
#include "backend/bordergrow/band_measures.h"

#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

cv::Mat band_thickness(const cv::Mat& density, const BandThicknessOptions& options) {
    cv::Mat d;
    validators::one_plane(density).convertTo(d, CV_32F);
    // distanceTransform measures to the nearest zero, so each mask is zero on its target pixels.
    cv::Mat to_solid, to_empty;
    cv::distanceTransform(detail::compare_mask(d, detail::Cmp::lt, options.solid_thr), to_solid,
                          cv::DIST_L2, 3);
    cv::distanceTransform(detail::compare_mask(d, detail::Cmp::gt, 0.0), to_empty, cv::DIST_L2, 3);
    cv::Mat out = to_solid + to_empty;
    return out;
}

}  // namespace tsy::bordergrow
