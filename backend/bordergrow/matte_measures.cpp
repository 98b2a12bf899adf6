#include "backend/bordergrow/matte_measures.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/band_measures.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

double matte_softness_ratio(const cv::Mat& alpha, const SoftnessOptions& options) {
    cv::Mat a = validators::one_plane(alpha);
    if (a.empty()) return 0.0;
    cv::Mat known = detail::compare_mask(a, detail::Cmp::gt, options.edge_thr);
    const int n = cv::countNonZero(known);
    if (n == 0) return 0.0;
    cv::Mat soft = known & detail::compare_mask(a, detail::Cmp::lt, options.solid_thr);
    return static_cast<double>(cv::countNonZero(soft)) / static_cast<double>(n);
}

std::optional<Window> subject_window(const cv::Mat& alpha, double margin_px,
                                     const SubjectWindowOptions& options) {
    const long long m = std::max<long long>(values::to_int(Json(margin_px)), 0);
    cv::Mat a = validators::one_plane(alpha);
    if (a.empty()) return std::nullopt;
    cv::Mat inside = detail::compare_mask(a, detail::Cmp::gt, options.edge_thr);
    // A logical OR along each row and along each column.
    cv::Mat any_in_row, any_in_col;
    cv::reduce(inside, any_in_row, 1, cv::REDUCE_MAX);
    cv::reduce(inside, any_in_col, 0, cv::REDUCE_MAX);
    int first_row = -1, last_row = -1, first_col = -1, last_col = -1;
    for (int r = 0; r < any_in_row.rows; ++r)
        if (any_in_row.at<uchar>(r, 0)) {
            if (first_row < 0) first_row = r;
            last_row = r;
        }
    if (first_row < 0) return std::nullopt;
    for (int c = 0; c < any_in_col.cols; ++c)
        if (any_in_col.at<uchar>(0, c)) {
            if (first_col < 0) first_col = c;
            last_col = c;
        }
    const long long h = a.rows, w = a.cols;
    return Window{static_cast<int>(std::max(first_row - m, 0LL)),
                  static_cast<int>(std::min(last_row + 1 + m, h)),
                  static_cast<int>(std::max(first_col - m, 0LL)),
                  static_cast<int>(std::min(last_col + 1 + m, w))};
}

std::pair<cv::Mat, cv::Mat> _gradient(const cv::Mat& a) {
    detail::require_plane(a, "_gradient");
    const cv::Mat kx(1, 3, CV_32F, const_cast<float*>(detail::CENTRAL_DIFF.data()));
    const cv::Mat ky(3, 1, CV_32F, const_cast<float*>(detail::CENTRAL_DIFF.data()));
    cv::Mat gx, gy;
    cv::filter2D(a, gx, CV_32F, kx, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    cv::filter2D(a, gy, CV_32F, ky, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    return {gy, gx};
}

double _one_pixel_band_px() {
    cv::Mat patch = cv::Mat::zeros(3, 5, CV_32F);
    patch.colRange(3, 5).setTo(1.0f);
    patch.col(2).setTo(0.5f);
    const cv::Mat band = band_thickness(patch);
    return static_cast<double>(band.at<float>(1, 2));
}

}  // namespace tsy::bordergrow
