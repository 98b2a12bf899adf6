/*
 * Renders preview pictures in two forms that must agree value for value: whole pictures and lists
 * of single pixels. Both settle the mode first, clip the colours, return them at once for the
 * plain modes, and otherwise choose a background and leave the blending to composite_over.
 * render_preview works on H x W pictures and fits the backdrop itself. render_preview_pixels
 * treats its N pixels as an N x 1 picture, so the same compositing serves both, and expects a
 * backdrop that is already fitted. A change to a mode's background has to be made in both.
 */
#include "backend/bordergrow/preview/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/bordergrow/preview/backdrop.h"
#include "backend/bordergrow/preview/checker.h"

namespace tsy::bordergrow {

namespace {

bool is_plain(const std::string& mode) {
    return std::find(detail::PLAIN_MODES.begin(), detail::PLAIN_MODES.end(), mode) != detail::PLAIN_MODES.end();
}

// The first three channels of an H x W picture as float32, clipped to [0, 1], in a new array.
cv::Mat clipped_picture(const cv::Mat& fg) {
    if (fg.dims != 2 || fg.channels() < 3)
        throw ValueError("render_preview: the picture needs three channels, got " + std::to_string(fg.channels()));
    cv::Mat out(fg.rows, fg.cols, CV_32FC3);
    if (fg.empty()) return out;
    cv::Mat f;
    fg.convertTo(f, CV_MAKETYPE(CV_32F, fg.channels()));
    // Flat source and destination pairs: channel 0 to 0, 1 to 1, 2 to 2. Further channels, such as
    // an alpha in a four-channel picture, are left out.
    const int pairs[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&f, 1, &out, 1, pairs, 3);
    cv::min(cv::max(out, 0.0), 1.0, out);
    return out;
}

// The first three columns of an N x C colour list as float32, clipped to [0, 1].
cv::Mat clipped_list(const cv::Mat& fg) {
    if (fg.dims != 2 || fg.channels() != 1 || fg.cols < 3)
        throw ValueError("render_preview_pixels: the colours must be an N x C list with C of at least 3");
    cv::Mat out;
    // colRange only views the caller's list; the conversion writes to a new array, so the clipping
    // below does not alter the caller's colours.
    fg.colRange(0, 3).convertTo(out, CV_32F);
    if (out.empty()) return cv::Mat(fg.rows, 3, CV_32F);
    cv::min(cv::max(out, 0.0), 1.0, out);
    return out;
}

// Counts channels as well as elements: a 2 x 5 array of one channel and a 1 x 5 array of two both
// hold 10 values.
std::size_t value_count(const cv::Mat& m) { return m.total() * static_cast<std::size_t>(m.channels()); }

// The values of `m` (any shape) as an N x 1 column of `depth`.
cv::Mat as_column(const cv::Mat& m, int depth) {
    cv::Mat converted;
    m.convertTo(converted, CV_MAKETYPE(depth, m.channels()));
    // The header built below assumes values that lie one after another in memory, without gaps
    // between rows.
    if (!converted.isContinuous()) converted = converted.clone();
    const int n = static_cast<int>(value_count(m));
    // A Mat built over a bare pointer does not own its memory. The clone gives the column its own
    // storage before `converted` is released at the end of the function.
    return cv::Mat(n, 1, depth, converted.data).clone();
}

void require_count(const cv::Mat& m, std::size_t n, const char* what) {
    if (value_count(m) != n)
        throw ValueError(std::string("render_preview_pixels: ") + std::to_string(value_count(m)) + " " + what +
                         " for " + std::to_string(n) + " pixels");
}

// A coordinate as it reads: whole numbers without a fraction.
std::string coord_text(double v) {
    // The bound keeps the cast within int64 range. So 12.0 reads "12", while 12.5, NaN and
    // infinities fail the test and go through repr.
    if (v == std::floor(v) && std::abs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
    return values::repr(Json(v));
}

// The fitted backdrop read at the N pixels, as an N x 1 picture; every coordinate is
// checked before the first read.
cv::Mat backdrop_at(const cv::Mat& backdrop, const cv::Mat& ys, const cv::Mat& xs) {
    if (backdrop.dims != 2 || backdrop.channels() != 3)
        throw ValueError("render_preview_pixels: the backdrop must be an H x W picture of three channels");
    const int n = ys.rows;
    for (int i = 0; i < n; ++i) {
        const double y = ys.at<double>(i, 0);
        const double x = xs.at<double>(i, 0);
        // The comparison with floor rejects fractions, and also NaN, which equals nothing.
        // Infinity passes it but fails the range tests. Whatever passes can be cast to int for the
        // reads below.
        const bool inside = y == std::floor(y) && x == std::floor(x) && y >= 0 && x >= 0 && y < backdrop.rows &&
                            x < backdrop.cols;
        if (!inside)
            throw IndexError("pixel " + std::to_string(i) + " at (" + coord_text(y) + ", " + coord_text(x) +
                             ") lies outside the backdrop of " + std::to_string(backdrop.rows) + " x " +
                             std::to_string(backdrop.cols));
    }
    cv::Mat b;
    backdrop.convertTo(b, CV_32FC3);
    cv::Mat out(n, 1, CV_32FC3);
    for (int i = 0; i < n; ++i)
        out.at<cv::Vec3f>(i, 0) =
            b.at<cv::Vec3f>(static_cast<int>(ys.at<double>(i, 0)), static_cast<int>(xs.at<double>(i, 0)));
    return out;
}

}  // namespace

namespace detail {

std::string preview_mode(const std::optional<std::string>& mode) {
    // The first entry of PREVIEW_MODES doubles as the default, so reordering that list changes
    // what an absent mode means.
    if (!mode || mode->empty()) return std::string(PREVIEW_MODES[0]);
    std::string m = *mode;
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(PREVIEW_MODES.begin(), PREVIEW_MODES.end(), m) == PREVIEW_MODES.end()) {
        std::vector<Json> known;
        for (std::string_view name : PREVIEW_MODES) known.emplace_back(std::string(name));
        throw RuzevuzidError("unknown preview mode " + values::repr(*mode) + " (known: " + values::tuple_repr(known) +
                             ")");
    }
    return m;
}

}  // namespace detail

cv::Mat render_preview(const cv::Mat& fg, const cv::Mat& alpha, const std::optional<std::string>& mode,
                       const PreviewOptions& options) {
    const std::string m = detail::preview_mode(mode);
    // The matte is resolved before the plain modes return, so here a matte that one_plane refuses
    // raises in those modes too; the pixel renderer returns before it looks at the matte.
    const cv::Mat plane = detail::matte_plane(alpha);
    cv::Mat picture = clipped_picture(fg);
    if (is_plain(m)) return picture;
    if (m == "checker" || (m == "backdrop" && !options.backdrop)) {
        // Truncating here does not change the squares, because checker_square_px truncates again:
        // a tile of 16.9 gives 16 by this path and by the pixel renderer's, which passes the tile
        // on as it is.
        const double tile = static_cast<double>(values::to_int(Json(options.checker_tile)));
        return render_checker_bg(picture, plane,
                                 {.tile = tile, .transfer = options.transfer, .origin = options.origin});
    }
    if (m == "result") return foreground_estimation::composite_over(picture, plane, cv::Vec3d(0, 0, 0), options.transfer);
    if (m == "color")
        return foreground_estimation::composite_over(picture, plane, cv::Vec3d(GREY_CARD, GREY_CARD, GREY_CARD),
                                                     options.transfer);
    // "backdrop" with a backdrop; a window's caller passes the matching part of it.
    const cv::Mat fitted = resize_backdrop(*options.backdrop, {picture.rows, picture.cols});
    return foreground_estimation::composite_over(picture, plane, fitted, options.transfer);
}

cv::Mat render_preview_pixels(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& ys, const cv::Mat& xs,
                              const std::optional<std::string>& mode, const PixelPreviewOptions& options) {
    const std::string m = detail::preview_mode(mode);
    cv::Mat colours = clipped_list(fg);
    // Leaving here means the plain modes accept any matte and coordinates, even with counts that
    // do not match.
    if (is_plain(m)) return colours;

    const auto n = static_cast<std::size_t>(colours.rows);
    require_count(alpha, n, "matte values");
    if (ys.channels() != 1 || xs.channels() != 1)
        throw ValueError("render_preview_pixels: coordinates must be single-channel arrays");
    require_count(ys, n, "row coordinates");
    require_count(xs, n, "column coordinates");
    // Returned only after the counts are checked, so an empty colour list with a matte that is not
    // empty still raises.
    if (n == 0) return cv::Mat(0, 3, CV_32F);
    const cv::Mat yc = as_column(ys, CV_64F);
    const cv::Mat xc = as_column(xs, CV_64F);

    cv::Mat background;
    if (m == "checker" || (m == "backdrop" && !options.backdrop)) {
        // Both coordinate arrays are N x 1, so they pair up element by element and give N greys. A
        // row against a column would give an N x N plane.
        const cv::Mat grey = detail::checker_grey(yc, xc, options.checker_tile);
        cv::merge(std::vector<cv::Mat>{grey, grey, grey}, background);
    } else if (m == "result") {
        background = cv::Mat(static_cast<int>(n), 1, CV_32FC3, cv::Scalar::all(0.0));
    } else if (m == "color") {
        const float card = static_cast<float>(GREY_CARD);
        background = cv::Mat(static_cast<int>(n), 1, CV_32FC3, cv::Scalar::all(card));
    } else {
        background = backdrop_at(*options.backdrop, yc, xc);
    }

    const cv::Mat matte = as_column(alpha, CV_32F);
    // Regroups the N x 3 list as N x 1 pixels of three channels without copying, which matches the
    // shape of the matte and the background.
    const cv::Mat picture = colours.reshape(3, static_cast<int>(n));  // N rows of one pixel
    const cv::Mat out = foreground_estimation::composite_over(picture, matte, background, options.transfer);
    // The reverse regrouping: N pixels of three channels become N rows of three values again.
    return out.reshape(1, static_cast<int>(n));
}

}  // namespace tsy::bordergrow
