/*
 * Selects the soft pixels around a core and measures how wide they are: two distance transforms
 * give distances out of and into the core, and the median outward distance over the band gives the
 * width.
 */
#include "backend/bordergrow/rebuild/core_band.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

cv::Mat measured_band(const cv::Mat& alpha, const cv::Mat& core) {
    const cv::Mat a = validators::one_plane(alpha);
    const cv::Mat c = detail::bool_mask(core);
    detail::require_size(c, a.size(), "measured_band: core");
    return detail::compare_mask(a, detail::Cmp::gt, detail::DUST_ALPHA) & detail::mask_not(c);
}

CoreBandGeometry core_band_geometry(const cv::Mat& core, const cv::Mat& band) {
    const cv::Mat c = detail::bool_mask(core);
    const cv::Mat b = detail::bool_mask(band);
    detail::require_size(b, c.size(), "core_band_geometry: band");
    CoreBandGeometry out;
    // distanceTransform measures to the nearest zero pixel, so the inverted core gives distances
    // outside it and the core itself gives depths inside it.
    cv::distanceTransform(detail::mask_not(c), out.outward, cv::DIST_L2, 3);
    cv::distanceTransform(c, out.depth, cv::DIST_L2, 3);
    std::vector<float> values;
    for (int y = 0; y < b.rows; ++y) {
        const uchar* pb = b.ptr<uchar>(y);
        const float* po = out.outward.ptr<float>(y);
        for (int x = 0; x < b.cols; ++x)
            if (pb[x]) values.push_back(po[x]);
    }
    if (values.empty()) return out;
    const size_t mid = values.size() / 2;
    // nth_element leaves nothing larger before position mid, so for an even count the lower middle
    // value is the maximum of the first half: 4, 1, 3, 2 gives 3 at mid, 2 below it and a median
    // of 2.5.
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    float median = values[mid];
    if (values.size() % 2 == 0) {
        const float below = *std::max_element(values.begin(), values.begin() + mid);
        // The mean of the two middle values, taken in float32 as the array's own mean.
        median = (below + median) / 2.0f;
    }
    out.width = std::max(static_cast<double>(median), 1.0);
    return out;
}

}  // namespace tsy::bordergrow
