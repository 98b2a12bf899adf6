#include "backend/base/mattes/crop_window.h"

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tsy::crop_window {

cv::Mat foreground_of(const cv::Mat& mask) {
    if (mask.empty()) return cv::Mat();
    cv::Mat fg;
    const int depth = mask.depth();
    if (depth == CV_32F || depth == CV_64F || depth == CV_16F) {
        cv::Mat as_float;
        mask.convertTo(as_float, CV_32F);
        cv::compare(as_float, 0.5, fg, cv::CMP_GT);
    } else {
        cv::compare(mask, 0, fg, cv::CMP_NE);
    }
    if (fg.channels() > 1) {
        std::vector<cv::Mat> planes;
        cv::split(fg, planes);
        cv::Mat any = planes[0].clone();
        for (std::size_t i = 1; i < planes.size(); ++i) cv::bitwise_or(any, planes[i], any);
        fg = any;
    }
    return fg;
}

bool mask_has_foreground(const cv::Mat& mask) {
    cv::Mat fg = foreground_of(mask);
    return !fg.empty() && cv::countNonZero(fg) > 0;
}

std::optional<std::array<int, 4>> mask_bbox(const cv::Mat& mask) {
    cv::Mat fg = foreground_of(mask);
    if (fg.empty()) return std::nullopt;
    // On a single-channel 8-bit image the bounding rectangle is that of its nonzero pixels.
    cv::Rect r = cv::boundingRect(fg);
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    return std::array<int, 4>{r.x, r.y, r.x + r.width - 1, r.y + r.height - 1};
}

}  // namespace tsy::crop_window
