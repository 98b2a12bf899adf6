/*
 * Draws a two-grey checkerboard and composites a picture over it. render_checker_bg turns the
 * matte's height and width plus the origin into one column of row numbers and one row of column
 * numbers; checker_grey broadcasts the two into a grey plane, which is then tripled into the
 * background. Because the grey depends on frame coordinates alone, checker_grey can also be called
 * with lists of single pixels and agrees with the full picture.
 */
#include "backend/bordergrow/preview/checker.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/bordergrow/image/validators.h"

namespace tsy::bordergrow {

namespace {

std::string size_text(const cv::Mat& m) { return "(" + std::to_string(m.rows) + "," + std::to_string(m.cols) + ")"; }

// The broadcast length of one axis, or -1 when the two do not broadcast.
int broadcast(int a, int b) {
    // The order of the tests lets an empty axis survive: 0 against 1 gives 0, not 1, and 0 against
    // 3 gives -1.
    if (a == b) return a;
    if (a == 1) return b;
    if (b == 1) return a;
    return -1;
}

// floor(v / t) of every element, as whole numbers; t is at least 2.
cv::Mat square_index(const cv::Mat& coords, std::int64_t t) {
    cv::Mat d;
    coords.convertTo(d, CV_64F);
    cv::Mat out(d.size(), CV_64F);
    const double td = static_cast<double>(t);
    for (int r = 0; r < d.rows; ++r) {
        const double* p = d.ptr<double>(r);
        double* o = out.ptr<double>(r);
        // Floor, not truncation: with t = 16, coordinate -1 falls in square -1 and 0 in square 0,
        // where truncation would put both in square 0.
        for (int c = 0; c < d.cols; ++c) o[c] = std::floor(p[c] / td);
    }
    return out;
}

}  // namespace

namespace detail {

// The fraction is dropped before the lower bound applies: 16.9 gives 16, while 0.5 and -4 both
// give 2. The result is therefore fit to divide by.
std::int64_t checker_square_px(double tile) { return std::max<std::int64_t>(2, values::to_int(Json(tile))); }

cv::Mat checker_grey(const cv::Mat& ys, const cv::Mat& xs, double tile) {
    const std::int64_t t = checker_square_px(tile);
    if (ys.dims > 2 || xs.dims > 2 || ys.channels() != 1 || xs.channels() != 1)
        throw ValueError("checker_grey: coordinates must be single-channel arrays of at most two dimensions");
    const int rows = broadcast(ys.rows, xs.rows);
    const int cols = broadcast(ys.cols, xs.cols);
    if (rows < 0 || cols < 0)
        throw ValueError("operands could not be broadcast together with shapes " + size_text(ys) + " " +
                         size_text(xs));
    if (rows == 0 || cols == 0) return cv::Mat(rows, cols, CV_32F);
    // One floor division per given coordinate; only the sum and parity run per pixel.
    const cv::Mat iy = square_index(ys, t);
    const cv::Mat ix = square_index(xs, t);
    const float dark = static_cast<float>(CHECKER_GREYS[0]);
    const float light = static_cast<float>(CHECKER_GREYS[1]);
    cv::Mat out(rows, cols, CV_32F);
    for (int r = 0; r < rows; ++r) {
        // An axis of length 1 is read at index 0 throughout; this is the broadcast itself, done
        // without expanding either input.
        const double* py = iy.ptr<double>(iy.rows == 1 ? 0 : r);
        const double* px = ix.ptr<double>(ix.rows == 1 ? 0 : r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < cols; ++c) {
            const double sum = py[iy.cols == 1 ? 0 : c] + px[ix.cols == 1 ? 0 : c];
            // For a sum of -1 this is -1 - 2 * floor(-0.5) = 1, so the square before 0 is light,
            // as the alternation requires; a plain remainder would give -1 and match neither case.
            const double parity = sum - 2.0 * std::floor(sum / 2.0);  // 0 or 1, also below 0
            o[c] = parity == 1.0 ? light : dark;
        }
    }
    return out;
}

cv::Mat matte_plane(const cv::Mat& alpha) {
    // An empty matte is answered here with its own height and width, since the renderers take the
    // picture's size from this plane.
    if (alpha.empty() && alpha.dims == 2) return cv::Mat(alpha.rows, alpha.cols, CV_MAKETYPE(alpha.depth(), 1));
    if (alpha.empty() && alpha.dims == 3)
        return cv::Mat(alpha.size[0], alpha.size[1], CV_MAKETYPE(alpha.depth(), 1));
    return validators::one_plane(alpha);
}

}  // namespace detail

cv::Mat render_checker_bg(const cv::Mat& fg, const cv::Mat& alpha, const CheckerOptions& options) {
    const cv::Mat plane = detail::matte_plane(alpha);
    const int h = plane.rows;
    const int w = plane.cols;
    const std::int64_t oy = values::to_int(Json(options.origin.first));
    const std::int64_t ox = values::to_int(Json(options.origin.second));
    // Keeping rows and columns apart costs h + w floor divisions instead of h * w.
    cv::Mat ys(h, 1, CV_64F);
    for (int r = 0; r < h; ++r) ys.at<double>(r, 0) = static_cast<double>(oy + r);
    cv::Mat xs(1, w, CV_64F);
    for (int c = 0; c < w; ++c) xs.at<double>(0, c) = static_cast<double>(ox + c);
    const cv::Mat grey = detail::checker_grey(ys, xs, options.tile);
    cv::Mat background;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, background);
    // With an empty matte there is nothing to merge; the background still has to carry h, w and
    // three channels into the composite.
    if (background.empty()) background = cv::Mat(h, w, CV_32FC3);
    return foreground_estimation::composite_over(fg, plane, background, options.transfer);
}

}  // namespace tsy::bordergrow
