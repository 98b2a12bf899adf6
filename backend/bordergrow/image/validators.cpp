/*
 * Reduces a matte in one of several layouts to a single-channel plane, and formats array shapes
 * for error texts. Three-dimensional input is first viewed as a multi-channel image, so one
 * channel rule serves both layouts.
 */
#include "backend/bordergrow/image/validators.h"

#include <string>
#include <vector>

#include "backend/base/core/errors.h"

namespace tsy::validators {

namespace {


}  // namespace

cv::Mat one_plane(const cv::Mat& matte) {
    if (matte.empty()) return cv::Mat();
    cv::Mat m = matte;
    if (m.dims == 3) {
        if (!m.isContinuous())
            throw ValueError("one_plane: a three-dimensional matte must be contiguous, got shape " +
                             shape_text(m));
        // H x W x C of one channel each: the same data seen as H x W with C channels.
        const int c = m.size[2] * m.channels();
        // The last size becomes the channel count, which OpenCV caps: a 4 x 5 x 3 array turns into
        // a 4 x 5 Mat of three channels.
        if (c > CV_CN_MAX) throw ValueError("one_plane: too many channels in shape " + shape_text(m));
        const std::vector<int> rows_cols{m.size[0], m.size[1]};
        m = m.reshape(c, rows_cols);
    } else if (m.dims != 2) {
        throw ValueError("one_plane: expected a matte of two or three dimensions, got shape " +
                         shape_text(m));
    }
    const int cn = m.channels();
    if (cn == 1) return m;
    cv::Mat plane;
    // Four channels pick index 3, two pick index 1, three pick index 0.
    cv::extractChannel(m, plane, (cn == 2 || cn == 4) ? cn - 1 : 0);
    return plane;
}

std::string shape_text(const cv::Mat& m) {
    std::string text = "(";
    for (int i = 0; i < m.dims; ++i) {
        if (i) text += ", ";
        text += std::to_string(m.size[i]);
    }
    if (m.channels() > 1) text += ", " + std::to_string(m.channels());
    return text + ")";
}

}  // namespace tsy::validators
