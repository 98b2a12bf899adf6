#pragma once
// The two-grey checkerboard behind the Edge Fix checker preview. Squares are laid out in
// frame coordinates, so a window of the frame, a whole frame and a list of single pixels
// all get the same grey at the same frame pixel.
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

namespace detail {

// The checker grey at frame rows `ys` and columns `xs`: CHECKER_GREYS[0] (0.38) where
// floor(y / t) + floor(x / t) is even, CHECKER_GREYS[1] (0.62) where it is odd, with
// t = max(2, whole(tile)) (a fraction truncated toward zero). Floor division holds for
// negative coordinates too, so no square is doubled around 0.
// `ys` and `xs` are single-channel arrays of any numeric type that broadcast against each
// other: each of their two sizes equal, or 1 on one side (a column of H rows and a row of W
// columns give H x W; two N x 1 lists give N x 1; two 1 x 1 give one value). The answer is
// a float32 plane of the broadcast shape. Shapes that do not broadcast, or a NaN or
// infinite tile, raise ValueError.
cv::Mat checker_grey(const cv::Mat& ys, const cv::Mat& xs, double tile);
// The side t of checker_grey's squares for `tile`, in pixels: at frame pixel (y, x) of
// y, x >= 0 the grey is CHECKER_GREYS[(y / t + x / t) % 2].
std::int64_t checker_square_px(double tile);

}  // namespace detail

struct CheckerOptions {
    double tile = CHECKER_TILE_DEFAULT;  // handed to checker_grey as it stands
    std::string transfer = "srgb";       // the plate's transfer, for the composite
    // (row, column) of the frame pixel under the picture's top-left pixel; each entry is
    // truncated toward zero.
    std::pair<double, double> origin{0.0, 0.0};
};

// `fg` composited over the checker of the window that `alpha` covers: the grey at picture
// pixel (r, c) is checker_grey at frame pixel (origin row + r, origin column + c). The
// checker's size follows the alpha's one plane (validators::one_plane) alone, an empty
// alpha giving an empty picture. The answer is what foreground_estimation::composite_over
// gives for fg, the alpha plane, the grey background and the transfer.
cv::Mat render_checker_bg(const cv::Mat& fg, const cv::Mat& alpha, const CheckerOptions& options = {});

namespace detail {

// The one plane of a matte as validators::one_plane gives it, except that an empty matte
// keeps its height and width (one_plane answers an empty 0 x 0 plane).
cv::Mat matte_plane(const cv::Mat& alpha);

}  // namespace detail

}  // namespace tsy::bordergrow
