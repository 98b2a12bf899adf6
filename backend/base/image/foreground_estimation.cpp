#include "backend/base/image/foreground_estimation.h"

#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/image/color_utils.h"
#include "backend/base/image/validators.h"

namespace tsy::foreground_estimation {

namespace {

std::string size_text(const cv::Mat& m) {
    return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ", " + std::to_string(m.channels()) +
           ")";
}

// The first three channels of `m` as float32, in a new array.
cv::Mat first_three_float(const cv::Mat& m) {
    cv::Mat f;
    m.convertTo(f, CV_MAKETYPE(CV_32F, m.channels()));
    if (f.channels() == 3) return f;
    cv::Mat out(f.size(), CV_32FC3);
    const std::vector<int> pairs{0, 0, 1, 1, 2, 2};
    cv::mixChannels(std::vector<cv::Mat>{f}, std::vector<cv::Mat>{out}, pairs);
    return out;
}

// The height and width of a matte as one_plane sees it; an empty matte keeps its own.
cv::Size matte_size(const cv::Mat& alpha) {
    if (alpha.dims == 3) return {alpha.size[1], alpha.size[0]};
    return {alpha.cols, alpha.rows};
}

// Refuses what cannot be composited, before any work: an unknown transfer, a foreground
// of fewer than three channels, a matte of another size.
void require_fit(const cv::Mat& fg, const cv::Mat& alpha, std::string_view transfer) {
    color_utils::to_linear(cv::Mat(1, 1, CV_32F, cv::Scalar(0)), transfer);
    if (fg.dims != 2 || fg.channels() < 3)
        throw ValueError("composite_over: the foreground needs three channels, got shape " + size_text(fg));
    const cv::Size a = matte_size(alpha);
    if (a.height != fg.rows || a.width != fg.cols)
        throw ValueError("composite_over: the alpha of shape (" + std::to_string(a.height) + ", " +
                         std::to_string(a.width) + ") does not fit the foreground of shape " + size_text(fg));
}

// The linear foreground and the float32 alpha plane of a composite.
std::pair<cv::Mat, cv::Mat> linear_fg_and_alpha(const cv::Mat& fg, const cv::Mat& alpha, std::string_view transfer) {
    cv::Mat f = first_three_float(fg);
    cv::Mat a;
    validators::one_plane(alpha).convertTo(a, CV_32F);
    return {color_utils::to_linear(f, transfer), a};
}

// alpha * F + (1 - alpha) * B in place into `f` (the linear foreground). `row_of(r)` gives
// the linear background's row r; `step` is 3 for an image, 0 for one colour everywhere.
template <class RowOf>
void mix(cv::Mat& f, const cv::Mat& a, RowOf row_of, int step) {
    for (int r = 0; r < f.rows; ++r) {
        float* p = f.ptr<float>(r);
        const float* w = a.ptr<float>(r);
        const float* b = row_of(r);
        for (int c = 0; c < f.cols; ++c) {
            const float alpha = w[c];
            const float rest = 1.0f - alpha;
            const float* bc = b + c * step;
            for (int k = 0; k < 3; ++k) p[3 * c + k] = alpha * p[3 * c + k] + rest * bc[k];
        }
    }
}

}  // namespace

cv::Mat composite_over(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& background,
                       std::string_view transfer) {
    require_fit(fg, alpha, transfer);
    if (background.dims != 2 || background.channels() != 3 || background.rows != fg.rows ||
        background.cols != fg.cols)
        throw ValueError("composite_over: the background of shape " + size_text(background) +
                         " does not fit the foreground of shape " + size_text(fg));
    if (fg.empty()) return cv::Mat(fg.rows, fg.cols, CV_32FC3);
    auto [f, a] = linear_fg_and_alpha(fg, alpha, transfer);
    cv::Mat b32;
    background.convertTo(b32, CV_32FC3);
    const cv::Mat b = color_utils::to_linear(b32, transfer);
    mix(f, a, [&b](int r) { return b.ptr<float>(r); }, 3);
    return color_utils::from_linear(f, transfer);
}

cv::Mat composite_over(const cv::Mat& fg, const cv::Mat& alpha, const cv::Vec3d& background,
                       std::string_view transfer) {
    require_fit(fg, alpha, transfer);
    if (fg.empty()) return cv::Mat(fg.rows, fg.cols, CV_32FC3);
    auto [f, a] = linear_fg_and_alpha(fg, alpha, transfer);
    // The colour is decoded once; the curve works element by element, so this is the value
    // each pixel of a float32 image of that colour decodes to.
    const cv::Mat colour(1, 1, CV_32FC3,
                         cv::Scalar(static_cast<float>(background[0]), static_cast<float>(background[1]),
                                    static_cast<float>(background[2])));
    const cv::Mat b = color_utils::to_linear(colour, transfer);
    mix(f, a, [&b](int) { return b.ptr<float>(0); }, 0);
    return color_utils::from_linear(f, transfer);
}

}  // namespace tsy::foreground_estimation
