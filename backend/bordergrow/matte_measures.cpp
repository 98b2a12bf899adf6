/*
 * Takes simple measurements from a matte: its share of soft pixels, the box around its subject,
 * its slope, and the width measured on a synthetic edge. The softness and window functions reduce
 * their input with one_plane and threshold it with compare_mask, so they accept mattes with
 * several channels, while _gradient insists on a single plane.
 */
#include "backend/bordergrow/matte_measures.h"

#include <algorithm>
#include <mutex>

#include <opencv2/core/utility.hpp>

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
    // The soft pixels are a subset of the known ones, so the ratio cannot exceed 1.
    cv::Mat soft = known & detail::compare_mask(a, detail::Cmp::lt, options.solid_thr);
    return static_cast<double>(cv::countNonZero(soft)) / static_cast<double>(n);
}

std::optional<Window> subject_window(const cv::Mat& alpha, double margin_px,
                                     const SubjectWindowOptions& options) {
    // The 64-bit type lets the margin be added to row and column numbers without int overflow
    // before the box is clipped.
    const long long m = std::max<long long>(values::to_int(Json(margin_px)), 0);
    cv::Mat a = validators::one_plane(alpha);
    if (a.empty()) return std::nullopt;
    cv::Mat inside = detail::compare_mask(a, detail::Cmp::gt, options.edge_thr);
    // The first and last row holding an inside pixel, and the first and last column of
    // any row; bands of rows are scanned side by side and their spans joined.
    int first_row = -1, last_row = -1, first_col = -1, last_col = -1;
    std::mutex join;
    cv::parallel_for_(cv::Range(0, inside.rows), [&](const cv::Range& range) {
        int f_row = -1, l_row = -1, f_col = inside.cols, l_col = -1;
        for (int r = range.start; r < range.end; ++r) {
            const uchar* row = inside.ptr<uchar>(r);
            const uchar* end = row + inside.cols;
            const uchar* first = std::find_if(row, end, [](uchar v) { return v != 0; });
            // Skipping rows without an inside pixel also guarantees that the backward scan below
            // meets a non-zero byte before leaving the row.
            if (first == end) continue;
            const uchar* last = end - 1;
            while (*last == 0) --last;
            if (f_row < 0) f_row = r;
            l_row = r;
            f_col = std::min(f_col, static_cast<int>(first - row));
            l_col = std::max(l_col, static_cast<int>(last - row));
        }
        // A band that found nothing must not join: its -1 row and its starting column, the full
        // width, are placeholders.
        if (f_row < 0) return;
        // Bands finish in no fixed order, so the shared bounds are merged by minimum and maximum
        // under the lock.
        std::lock_guard<std::mutex> lock(join);
        if (first_row < 0 || f_row < first_row) first_row = f_row;
        last_row = std::max(last_row, l_row);
        if (first_col < 0 || f_col < first_col) first_col = f_col;
        last_col = std::max(last_col, l_col);
    });
    if (first_row < 0) return std::nullopt;
    const long long h = a.rows, w = a.cols;
    // The + 1 makes the end exclusive. Inside rows 3 to 5 with margin 2 in a frame of height 7
    // give y0 = 1 and y1 = min(8, 7) = 7.
    return Window{static_cast<int>(std::max(first_row - m, 0LL)),
                  static_cast<int>(std::min(last_row + 1 + m, h)),
                  static_cast<int>(std::max(first_col - m, 0LL)),
                  static_cast<int>(std::min(last_col + 1 + m, w))};
}

std::pair<cv::Mat, cv::Mat> _gradient(const cv::Mat& a) {
    detail::require_plane(a, "_gradient");
    // Both kernels are headers over the same constant array, without a copy. The Mat constructor
    // wants a non-const pointer, but filter2D only reads its kernel.
    const cv::Mat kx(1, 3, CV_32F, const_cast<float*>(detail::CENTRAL_DIFF.data()));
    const cv::Mat ky(3, 1, CV_32F, const_cast<float*>(detail::CENTRAL_DIFF.data()));
    cv::Mat gx, gy;
    // Replicated borders halve the slope at the frame's edge: a row of 2, 4, 8 has slopes of size
    // 1, 3, 2.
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
