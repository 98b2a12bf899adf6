/*
 * Reads two kinds of 8-bit mask pictures, brings each to the frame's shape and then reduces its
 * greys to a fixed set of values.
 */
#include "cli/alphahost/trimap_marks_io.h"

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"

namespace tsy::trimap_marks {

namespace {
cv::Mat at_shape(const cv::Mat& m, cv::Size shape) {
    if (m.size() == shape) return m;
    cv::Mat out;
    // Nearest neighbour copies existing values, so an edge between 0 and 255 gains no greys that
    // would read as unknown.
    cv::resize(m, out, shape, 0, 0, cv::INTER_NEAREST);
    return out;
}
}  // namespace

std::optional<cv::Mat> read_hand_area_file(const std::optional<std::string>& path, cv::Size shape) {
    if (!path || path->empty()) return std::nullopt;
    std::optional<cv::Mat> m = frame_io::read_mask_u8(*path);
    if (!m) return std::nullopt;
    cv::Mat area = at_shape(*m, shape) > 0;
    return area;
}

cv::Mat read_kept_trimap(const std::string& path, cv::Size shape) {
    std::optional<cv::Mat> m = frame_io::read_mask_u8(path);
    if (!m) throw EngineError("could not read the kept trimap " + path);
    cv::Mat t = at_shape(*m, shape);
    cv::Mat out(t.size(), CV_8UC1, cv::Scalar(128));
    // 31 becomes 0, 224 becomes 255, and 32 to 223 stay 128.
    out.setTo(0, t < 32);
    out.setTo(255, t > 223);
    return out;
}

}  // namespace tsy::trimap_marks
