#pragma once
// The edge-shift dial as a travel map, and the outline of the region the colour slice
// takes its colours from.
#include <optional>

#include <opencv2/core.hpp>

namespace tsy::bordergrow {

// The travel map of the edge-shift dial: dial (limited to EDGE_SHIFT_RANGE) times the
// band width in excess of GRID_BAND_PX (never below 0), float32 of width's shape; a new
// array whatever the dial.
cv::Mat slice_travel(const cv::Mat& width, double dial);
float slice_travel(double width, double dial);

struct SliceGuideOptions {
    std::optional<double> amount;
};

// An 8-bit H x W image, 0 except a one-pixel anti-aliased line (255 at full cover) along
// every boundary (holes included) of the slice's source region: when the slice squeezes
// (a positive amount, or else any negative travel), the squeeze's donors on subjects
// (8-connected islands of alpha > 0) that hold a solid pixel; otherwise alpha > EDGE_THR.
cv::Mat colour_slice_guide(const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                           const SliceGuideOptions& options = {});

}  // namespace tsy::bordergrow
