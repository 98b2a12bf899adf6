/*
 * Fills unknown pixels with a smooth continuation of known colours by solving a sparse linear
 * system. Unknown pixels are numbered, their neighbour relations become matrix rows, and known
 * neighbours move to the right-hand side. The matrix and its preconditioner are built once and
 * serve the three channels, which differ only in right-hand side and starting values.
 */
#include "backend/bordergrow/squeeze/harmonic_field.h"

#include <algorithm>
#include <array>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/sparse_cg.h"
#include "backend/bordergrow/nearest_fill.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

cv::Mat harmonic_colour_field(const cv::Mat& src, const cv::Mat& known, const cv::Mat& domain,
                              const HarmonicOptions& options) {
    cv::Mat source;
    if (src.depth() == CV_32F) source = src;
    else src.convertTo(source, CV_32F);
    cv::Mat result = source.clone();

    const cv::Mat k = detail::bool_mask(known);
    const cv::Mat unknown = detail::bool_mask(domain) & detail::mask_not(k);
    const cv::Mat inside = detail::bool_mask(domain);
    const int h = k.rows, w = k.cols;
    std::vector<int> ys, xs;
    for (int y = 0; y < h; ++y) {
        const uchar* pu = unknown.ptr<uchar>(y);
        for (int x = 0; x < w; ++x)
            if (pu[x]) ys.push_back(y), xs.push_back(x);
    }
    const int n = static_cast<int>(ys.size());
    // Without a known pixel the system would have no fixed colour to grow from, so the source copy
    // is the answer.
    if (n == 0 || cv::countNonZero(k) == 0) return result;

    // Holds the row number of an unknown pixel and -1 elsewhere; inside the domain, -1 therefore
    // means a known pixel.
    cv::Mat index(h, w, CV_32S, cv::Scalar(-1));
    for (int i = 0; i < n; ++i) index.at<int>(ys[i], xs[i]) = i;

    std::vector<float> degree(static_cast<std::size_t>(n), 0.0f);
    std::vector<std::array<float, 3>> rhs(static_cast<std::size_t>(n), {0.0f, 0.0f, 0.0f});
    std::vector<int> rows, cols;
    // One pass per neighbour direction, in the order above, below, left, right.
    constexpr std::array<std::array<int, 2>, 4> OFFSETS{{{-1, 0}, {1, 0}, {0, -1}, {0, 1}}};
    for (const auto& off : OFFSETS) {
        for (int i = 0; i < n; ++i) {
            const int ny = ys[i] + off[0], nx = xs[i] + off[1];
            // A neighbour that is skipped does not count in the degree either, so the mean runs
            // over the usable ones and no colour leaks in across the domain's border.
            if (ny < 0 || ny >= h || nx < 0 || nx >= w || !inside.at<uchar>(ny, nx)) continue;
            degree[i] += 1.0f;
            const int j = index.at<int>(ny, nx);
            // Two unknown neighbours enter each other's rows, which keeps the matrix symmetric as
            // conjugate gradients require. A pixel with known neighbours 0.2 and 0.4 and one
            // unknown neighbour u gets 3x - u = 0.6.
            if (j >= 0) {
                rows.push_back(i);
                cols.push_back(j);
            } else {
                const cv::Vec3f s = source.at<cv::Vec3f>(ny, nx);
                for (int c = 0; c < 3; ++c) rhs[i][c] += s[c];
            }
        }
    }
    if (!options.anchor_weight.empty()) {
        cv::Mat weights;
        options.anchor_weight.convertTo(weights, CV_32F);
        for (int i = 0; i < n; ++i) {
            const float wt = weights.at<float>(ys[i], xs[i]);
            // The weight goes on both sides of the equation: with four neighbours averaging 0.5,
            // weight 16 and own colour 0.2, x = (2 + 3.2) / 20 = 0.26.
            degree[i] += wt;
            const cv::Vec3f s = source.at<cv::Vec3f>(ys[i], xs[i]);
            for (int c = 0; c < 3; ++c) rhs[i][c] += wt * s[c];
        }
    }
    // Must be sized before the diagonal is appended, while rows holds nothing but neighbour pairs;
    // those take -1.
    std::vector<float> values(rows.size(), -1.0f);
    for (int i = 0; i < n; ++i) {
        rows.push_back(i);
        cols.push_back(i);
        values.push_back(degree[i]);
    }
    const sparse_cg::CsrMatrix matrix = sparse_cg::CsrMatrix::from_triplets(n, rows, cols, values);
    std::vector<float> inverse_degree(static_cast<std::size_t>(n));
    // The floor of 1 avoids a division by zero for a pixel with no usable neighbour and no anchor.
    for (int i = 0; i < n; ++i) inverse_degree[i] = 1.0f / std::max(degree[i], 1.0f);
    const sparse_cg::LinearOperator preconditioner = sparse_cg::diagonal_operator(std::move(inverse_degree));

    const cv::Mat initial = nearest_colour(source, k).first;
    sparse_cg::CgOptions cg_options{.rtol = 1e-6, .atol = 1e-7, .maxiter = 2000, .callback = {}};
    if (options.check_cancel)
        cg_options.callback = [&](const std::vector<float>&) { options.check_cancel(); };
    for (int c = 0; c < 3; ++c) {
        if (options.check_cancel) options.check_cancel();
        std::vector<float> b(static_cast<std::size_t>(n)), x0(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            b[i] = rhs[i][c];
            x0[i] = initial.at<cv::Vec3f>(ys[i], xs[i])[c];
        }
        const sparse_cg::CgResult solved = sparse_cg::cg(matrix, b, x0, preconditioner, cg_options);
        // Throwing here drops the whole result, including channels already solved, so a partly
        // filled field never gets out.
        if (solved.status != 0) throw RuzevuzidError(NOT_CONVERGED_TEXT);
        for (int i = 0; i < n; ++i) result.at<cv::Vec3f>(ys[i], xs[i])[c] = solved.x[i];
    }
    return result;
}

}  // namespace tsy::bordergrow
