// The Edge Fix preview modes, whole frames against single pixels.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/bordergrow/preview/backdrop.h"
#include "backend/bordergrow/preview/checker.h"
#include "backend/bordergrow/preview/preview.h"

namespace tsy::bordergrow {
namespace preview_test {

// Height and width differ, so swapped axes show, and neither is a multiple of the tile sizes used
// below, so the checker is cut off at the right and bottom edges.
constexpr int kH = 37;
constexpr int kW = 53;

// A frame with colours outside [0, 1] and a fourth channel, and a matte across the range.
struct Frame {
    cv::Mat fg;
    cv::Mat alpha;
    Frame() : fg(kH, kW, CV_32FC4), alpha(kH, kW, CV_32F) {
        // The fixed seed gives each test the same frame. Colours run from -0.2 to 1.3, so clipping
        // has work to do at both ends.
        cv::RNG rng(7);
        rng.fill(fg, cv::RNG::UNIFORM, -0.2, 1.3);
        rng.fill(alpha, cv::RNG::UNIFORM, 0.0, 1.0);
    }
};

// This is the largest difference over all elements and channels, and 0.0 means equal values
// throughout. cv::norm also insists on the same size and type, so a result of the wrong shape
// cannot pass.
double max_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

std::string mode_error(const std::optional<std::string>& mode) {
    try {
        // The picture is 2 x 2 and the matte 3 x 3, so a size check made before the name check
        // would give another message and fail the comparison.
        render_preview(cv::Mat(2, 2, CV_32FC3), cv::Mat(3, 3, CV_32F), mode);  // bad arrays too
    } catch (const RuzevuzidError& e) {
        return e.what();
    }
    // An empty string stands for "nothing was thrown" and matches none of the expected messages.
    return "";
}

TEST(PreviewMode, NamesAreCheckedFirstAndShownAsGiven) {
    // No mode and an empty one both mean "color"; other names are lowered in case before they are
    // looked up.
    EXPECT_EQ(detail::preview_mode(std::nullopt), "color");
    EXPECT_EQ(detail::preview_mode(""), "color");
    EXPECT_EQ(detail::preview_mode("CHECKER"), "checker");
    EXPECT_EQ(detail::preview_mode("Edge_Map"), "edge_map");
    const std::string known =
        " (known: ('color', 'input', 'straight', 'checker', 'backdrop', 'result', 'edge_map'))";
    EXPECT_EQ(mode_error("alpha"), "unknown preview mode 'alpha'" + known);
    // The lookup ignores case, but the message keeps the caller's spelling; spaces are not
    // trimmed, as the next case shows.
    EXPECT_EQ(mode_error("Alpha"), "unknown preview mode 'Alpha'" + known);
    EXPECT_EQ(mode_error(" result"), "unknown preview mode ' result'" + known);
    EXPECT_THROW(render_preview_pixels(cv::Mat(1, 3, CV_32F), cv::Mat(), cv::Mat(), cv::Mat(), "matte"),
                 RuzevuzidError);
}

TEST(RenderPreview, PlainModesShowTheClippedPicture) {
    const Frame f;
    cv::Mat expected(kH, kW, CV_32FC3);
    // The pairs copy channels 0, 1 and 2 onto themselves and so drop the fourth.
    const int pairs[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&f.fg, 1, &expected, 1, pairs, 3);
    cv::min(cv::max(expected, 0.0), 1.0, expected);
    // A matte of zeros would blacken or replace the picture if one of these modes applied it.
    const cv::Mat zero(kH, kW, CV_32F, cv::Scalar(0));
    for (const char* mode : {"straight", "input", "edge_map"}) {
        const cv::Mat pic = render_preview(f.fg, zero, mode);
        ASSERT_EQ(pic.type(), CV_32FC3) << mode;
        EXPECT_EQ(max_diff(pic, expected), 0.0) << mode;
        EXPECT_NE(pic.data, f.fg.data);
    }
    // The pixel list returns the same before looking at the matte, so a wrong length passes.
    const cv::Mat list = f.fg.reshape(1, kH * kW);
    const cv::Mat pixels = render_preview_pixels(list, cv::Mat(2, 1, CV_32F), cv::Mat(), cv::Mat(), "input");
    EXPECT_EQ(max_diff(pixels, expected.reshape(1, kH * kW)), 0.0);
}

TEST(RenderPreview, ResultAndColourComposites) {
    const Frame f;
    const cv::Mat ones(kH, kW, CV_32F, cv::Scalar(1));
    const cv::Mat zeros(kH, kW, CV_32F, cv::Scalar(0));
    const cv::Mat straight = render_preview(f.fg, ones, "straight");
    // A solid matte shows the clipped foreground, up to rounding in the blend, and the empty matte
    // on the next line shows pure black.
    EXPECT_LT(max_diff(render_preview(f.fg, ones, "result"), straight), 1e-6);
    EXPECT_EQ(cv::norm(render_preview(f.fg, zeros, "result"), cv::NORM_INF), 0.0);
    // No mode means "color", and with an empty matte only the grey card is left to see.
    EXPECT_LT(max_diff(render_preview(f.fg, zeros, std::nullopt), cv::Mat(kH, kW, CV_32FC3, cv::Scalar::all(GREY_CARD))),
              1e-6);
    // The reference blends the clipped picture, not f.fg. Exact equality therefore also fixes the
    // order: clip first, then composite.
    const cv::Mat over_card =
        foreground_estimation::composite_over(straight, f.alpha, cv::Vec3d::all(GREY_CARD), "linear");
    EXPECT_EQ(max_diff(render_preview(f.fg, f.alpha, "color", {.transfer = "linear"}), over_card), 0.0);
}

TEST(RenderPreview, BackdropWithoutOneIsTheChecker) {
    const Frame f;
    // The tile size is cut to a whole number, not rounded: 8.6 must act as the 8 passed to
    // render_checker_bg below, where rounding would give 9.
    const PreviewOptions opts{.checker_tile = 8.6, .origin = {3, 5}};
    const cv::Mat checker = render_preview(f.fg, f.alpha, "checker", opts);
    EXPECT_EQ(max_diff(render_preview(f.fg, f.alpha, "backdrop", opts), checker), 0.0);
    const cv::Mat clipped = render_preview(f.fg, f.alpha, "straight");
    EXPECT_EQ(max_diff(checker, render_checker_bg(clipped, f.alpha, {.tile = 8, .origin = {3, 5}})), 0.0);
}

TEST(RenderPreview, OriginMovesOnlyTheChecker) {
    const Frame f;
    cv::Mat backdrop(20, 30, CV_32FC3);
    cv::randu(backdrop, 0.0, 1.0);
    for (const char* mode : {"result", "color", "backdrop"}) {
        // The same origin shift that moves the checker must leave these modes alone; the backdrop
        // in particular stays fixed to the frame.
        const cv::Mat at0 = render_preview(f.fg, f.alpha, mode, {.backdrop = backdrop});
        const cv::Mat moved = render_preview(f.fg, f.alpha, mode, {.backdrop = backdrop, .origin = {5, 7}});
        EXPECT_EQ(max_diff(at0, moved), 0.0) << mode;
    }
    const cv::Mat zeros(kH, kW, CV_32F, cv::Scalar(0));
    // The empty matte leaves nothing but the checker in view.
    const cv::Mat moved = render_preview(f.fg, zeros, "checker", {.transfer = "linear", .origin = {5, 7}});
    const cv::Mat full = render_preview(cv::Mat(kH + 5, kW + 7, CV_32FC3, cv::Scalar::all(0)),
                                        cv::Mat(kH + 5, kW + 7, CV_32F, cv::Scalar(0)), "checker", {.transfer = "linear"});
    // The origin is given row first and cv::Rect column first, so {5, 7} matches the crop at x =
    // 7, y = 5 of a frame larger by that much.
    EXPECT_EQ(max_diff(moved, full(cv::Rect(7, 5, kW, kH))), 0.0);
    // An origin that was ignored would match the uncropped corner, so a clear difference is
    // required here.
    EXPECT_GT(max_diff(moved, full(cv::Rect(0, 0, kW, kH))), 0.1);
}

// For every mode, transfer and tile, the pixel renderer at random frame coordinates gives
// the whole frame's values there, with a backdrop of another size fitted once.
TEST(RenderPreviewPixels, AgreeWithTheWholeFrame) {
    const Frame f;
    cv::Mat source(80, 45, CV_32FC3);
    cv::randu(source, -0.1, 1.1);
    // render_preview takes the backdrop at its own size and fits it. The pixel renderer gets a
    // list of positions and not the frame's size, so its backdrop must be fitted beforehand.
    const cv::Mat fitted = resize_backdrop(source, {kH, kW});

    std::mt19937 gen(11);
    const int n = 60;
    cv::Mat ys(n, 1, CV_32S), xs(1, n, CV_32S);  // any shapes of N values
    // The colours keep the fourth channel. Widening the matte to float64 is exact, so the list
    // carries the same alpha as the frame.
    cv::Mat colours(n, 4, CV_32F), matte(1, n, CV_64F);
    for (int i = 0; i < n; ++i) {
        const int y = std::uniform_int_distribution<int>(0, kH - 1)(gen);
        const int x = std::uniform_int_distribution<int>(0, kW - 1)(gen);
        ys.at<int>(i) = y;
        xs.at<int>(i) = x;
        const cv::Vec4f c = f.fg.at<cv::Vec4f>(y, x);
        for (int k = 0; k < 4; ++k) colours.at<float>(i, k) = c[k];
        matte.at<double>(i) = f.alpha.at<float>(y, x);
    }
    for (std::string_view mode : PREVIEW_MODES)
        for (const char* transfer : {"srgb", "linear"})
            for (double tile : {24.0, 5.0})
                for (bool with_backdrop : {true, false}) {
                    // Left empty, the backdrop makes "backdrop" mode fall back to the checker, so
                    // both renderers must take that turn alike.
                    std::optional<cv::Mat> backdrop_full, backdrop_fitted;
                    if (with_backdrop) {
                        backdrop_full = source;
                        backdrop_fitted = fitted;
                    }
                    const std::string m(mode);
                    const cv::Mat pic = render_preview(
                        f.fg, f.alpha, m, {.transfer = transfer, .backdrop = backdrop_full, .checker_tile = tile});
                    const cv::Mat pixels =
                        render_preview_pixels(colours, matte, ys, xs, m,
                                              {.transfer = transfer, .backdrop = backdrop_fitted, .checker_tile = tile});
                    ASSERT_EQ(pixels.type(), CV_32F);
                    ASSERT_EQ(pixels.size(), cv::Size(3, n));
                    for (int i = 0; i < n; ++i) {
                        // Equality is exact, with no tolerance: a picked pixel must look the same
                        // as in the full picture, down to the last bit.
                        const cv::Vec3f want = pic.at<cv::Vec3f>(ys.at<int>(i), xs.at<int>(i));
                        for (int k = 0; k < 3; ++k)
                            ASSERT_EQ(pixels.at<float>(i, k), want[k])
                                << m << " " << transfer << " tile " << tile << " backdrop " << with_backdrop
                                << " pixel " << i;
                    }
                }
}

TEST(RenderPreviewPixels, RefusesCoordinatesAndLengthsThatDoNotFit) {
    const cv::Mat colours(3, 3, CV_32F, cv::Scalar(0.5));
    const cv::Mat matte(3, 1, CV_32F, cv::Scalar(0.5));
    const cv::Mat ys = (cv::Mat_<int>(3, 1) << 0, 1, 2);
    // The backdrop has columns 0 to 3, so the 4 in the second entry is the first column outside
    // it.
    const cv::Mat xs = (cv::Mat_<int>(3, 1) << 0, 4, 1);
    const cv::Mat backdrop(3, 4, CV_32FC3, cv::Scalar::all(0.25));
    try {
        render_preview_pixels(colours, matte, ys, xs, "backdrop", {.backdrop = backdrop});
        ADD_FAILURE() << "a column outside the backdrop was read";
    } catch (const IndexError& e) {
        // The message gives the position in the list, then the row and the column.
        EXPECT_EQ(std::string(e.what()), "pixel 1 at (1, 4) lies outside the backdrop of 3 x 4");
    }
    // A negative row is refused rather than counted from the end.
    const cv::Mat below = (cv::Mat_<int>(3, 1) << 0, -1, 2);
    EXPECT_THROW(render_preview_pixels(colours, matte, below, ys, "backdrop", {.backdrop = backdrop}), IndexError);
    // Whole numbers stored as float64 would not reveal the rule; 0.5 does, because it is refused
    // and not rounded to a neighbour.
    const cv::Mat half = (cv::Mat_<double>(3, 1) << 0, 0.5, 1);
    EXPECT_THROW(render_preview_pixels(colours, matte, ys, half, "backdrop", {.backdrop = backdrop}), IndexError);
    // Inside the backdrop it reads fine; the checker takes any frame coordinates.
    EXPECT_NO_THROW(render_preview_pixels(colours, matte, ys, ys, "backdrop", {.backdrop = backdrop}));
    // Row -1 and column 4 are fine for the checker, whose pattern comes from the coordinates
    // without reading a backdrop.
    EXPECT_NO_THROW(render_preview_pixels(colours, matte, below, xs, "checker"));

    const cv::Mat two(2, 1, CV_32S, cv::Scalar(0));
    // Coordinate lengths are checked even for "color" and "result", where the position does not
    // alter the picture. A wrong length is a ValueError, while a position outside the backdrop is
    // an IndexError.
    for (const char* mode : {"checker", "color", "result", "backdrop"}) {
        const PixelPreviewOptions opts{.backdrop = backdrop};
        EXPECT_THROW(render_preview_pixels(colours, cv::Mat(4, 1, CV_32F), ys, ys, mode, opts), ValueError) << mode;
        EXPECT_THROW(render_preview_pixels(colours, matte, two, ys, mode, opts), ValueError) << mode;
        EXPECT_THROW(render_preview_pixels(colours, matte, ys, two, mode, opts), ValueError) << mode;
    }
}

}  // namespace preview_test
}  // namespace tsy::bordergrow
