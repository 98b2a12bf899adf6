/*
 * Takes both planes to float32, then fills a new plane row by row with vector lengths.
 */
#include "backend/bordergrow/image/cv_ops.h"

#include <cmath>

#include "backend/base/core/errors.h"

namespace tsy::cv_ops {

cv::Mat magnitude(const cv::Mat& x, const cv::Mat& y) {
    // The dims test runs first because size() describes only arrays of up to two dimensions.
    if (x.dims > 2 || y.dims > 2 || x.channels() != 1 || y.channels() != 1 || x.size() != y.size())
        throw ValueError("magnitude: the two components must be single planes of one size");
    cv::Mat fx, fy;
    x.convertTo(fx, CV_32F);
    y.convertTo(fy, CV_32F);
    cv::Mat out(x.size(), CV_32F);
    for (int r = 0; r < out.rows; ++r) {
        const float* px = fx.ptr<float>(r);
        const float* py = fy.ptr<float>(r);
        float* po = out.ptr<float>(r);
        // Squares are not rescaled: 3 and 4 give 5, but a component beyond about 1.8e19 gives
        // infinity.
        for (int c = 0; c < out.cols; ++c) po[c] = std::sqrt(px[c] * px[c] + py[c] * py[c]);
    }
    return out;
}

}  // namespace tsy::cv_ops
