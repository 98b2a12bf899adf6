#pragma once
// The soft slice of the solved colour that the per-frame squeeze step hands its window
// to: the edge blur reading (how wide the edge's soft band is at each pixel) and the
// squeeze that pulls hard and soft edges toward the body by their own dials.
#include <utility>

#include <opencv2/core.hpp>

#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/setup.h"
#include "backend/bordergrow/squeeze/squeeze_cache.h"

namespace tsy::edge_soft_slice {

struct EdgeBlurOptions {
    // The window's field cache; the reading may be kept there.
    despill_cache::FieldCachePtr matte_keep;
};

// The edge blur in pixels: the band width (bordergrow::edge_band_width) of the linear
// plate window (float32 rows x columns x 3) and its matte, float32 rows x columns.
cv::Mat edge_blur(const cv::Mat& plate_linear, const cv::Mat& alpha, const bordergrow::ArrayModule& xp,
                  const EdgeBlurOptions& options = {});

struct SqueezeOptions {
    double hard = 0.0;  // the dial of edges blurred less than soft_from, -1..0
    double soft = 0.0;  // the dial of the others, -1..0
    double soft_from = bordergrow::SOFT_FROM_DEFAULT;
    bordergrow::ArrayModule xp;
    // The squeeze's keep store for one solve; its "blur" entry (a cv::Mat) is the edge
    // blur reading when present.
    despill_cache::WorkMap* keep = nullptr;
    despill_cache::FieldCachePtr geometry;
};

// The window's colour (linear light, rows x columns x 3) and matte after the squeeze:
// each pixel's travel is slice_travel(blur, hard) where its edge blur is below soft_from
// and slice_travel(blur, soft) elsewhere, and the colour takes the colour slice of the
// band with that travel. The soft dial alone also moves the soft pixels' matte with the
// density slice, which never grows its support. A window without a solid or an empty
// pixel comes back unchanged. Both answers are new float32 host arrays.
std::pair<cv::Mat, cv::Mat> squeeze(const cv::Mat& fg_linear, const cv::Mat& matte, const cv::Mat& plate_linear,
                                    const SqueezeOptions& options = {});

}  // namespace tsy::edge_soft_slice
