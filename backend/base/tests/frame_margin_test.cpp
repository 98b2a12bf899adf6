/*
 * Checks the margin laid around a frame or window before it goes to a model with a fixed grid, and
 * its removal afterwards. A Margin holds whole pixels per side; for_frame and for_window size it,
 * pad and point_in carry pictures and points into the padded frame, and cut and grid_cut bring
 * pixels and model grids back. The same Margin has to serve both directions, since the padded
 * picture does not say how much was added. The expected numbers rest on 2 of 72 grid cells per
 * padded side.
 */
#include "backend/base/clip/frame_margin.h"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace frame_margin_test {

namespace fm = tsy::frame_margin;
using fm::Margin;
using tsy::Json;

TEST(FrameMargin, RecordTruthSizeAndOrder) {
    EXPECT_FALSE(static_cast<bool>(fm::NO_MARGIN));
    EXPECT_EQ(fm::NO_MARGIN.padded_size(640, 480), cv::Size(640, 480));
    const Margin m{1, 2, 3, 4};
    EXPECT_TRUE(static_cast<bool>(m));
    // One side above zero is enough to count as a margin, even when the other three are zero.
    EXPECT_TRUE(static_cast<bool>(Margin{0, 0, 0, 1}));
    // Left and right add to the width, 100 + 1 + 3, and top and bottom to the height, 50 + 2 + 4.
    EXPECT_EQ(m.padded_size(100, 50), cv::Size(104, 56));
    EXPECT_EQ(m.values(), (std::array<int, 4>{1, 2, 3, 4}));
    const auto [l, t, r, b] = m;
    // Each side becomes one decimal digit, so two sides unpacked in the wrong order would give a
    // number other than 1234.
    EXPECT_EQ(l * 1000 + t * 100 + r * 10 + b, 1234);
}

TEST(FrameMargin, SettingValues) {
    struct Case {
        Json value;
        bool on;
    };
    // Text is matched with outer spaces and letter case ignored, and empty text means off. A
    // number is on when it is not zero: 0.5 must not be cut down to 0 first.
    const Case cases[] = {
        {nullptr, false}, {false, false}, {true, true}, {0, false}, {1, true}, {0.5, true},
        {"", false}, {" OFF ", false}, {"no", false}, {"none", false}, {"0", false},
        {"On", true}, {"auto", true}, {"yes", true}, {"1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(fm::normalize(c.value), c.on) << c.value.dump();
    for (const Json& bad : {Json("sometimes"), Json::array({1}), Json::object()})
        EXPECT_THROW(fm::normalize(bad), tsy::ValueError) << bad.dump();
    // The loop above already proves that this value throws; here the message must quote the value
    // as it was given.
    try {
        fm::normalize("sometimes");
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "frame_margin must be on or off, not 'sometimes'");
    }
}

TEST(FrameMargin, ModelGrid) {
    struct Case {
        std::int64_t size, stride;
        bool fits;
    };
    // A size fits when it is an exact 72 strides: 1008 / 14 is 72, while 1024 / 16 is 64. 1009 /
    // 14 also gives 72 in whole-number division, so the remainder counts, and -1008 / -14 shows
    // that the quotient alone is not enough. A zero stride has to be answered without dividing.
    const Case cases[] = {
        {1008, 14, true}, {1024, 16, false}, {1009, 14, false}, {0, 14, false}, {1008, 0, false},
        {-1008, -14, false},
    };
    for (const auto& c : cases) EXPECT_EQ(fm::fits_model(c.size, c.stride), c.fits) << c.size << "/" << c.stride;
}

TEST(FrameMargin, WidthsGiveEachPaddedSideItsShareOfTheGrid) {
    // 1920 wide, both sides: ceil(1920 * 72 / 68) = 2033, 113 pixels split 56 / 57.
    EXPECT_EQ(fm::for_frame(1920, 1080), (Margin{56, 32, 57, 32}));
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(960, 540), cv::Size(4096, 2160), cv::Size(37, 33)}) {
        const Margin m = fm::for_frame(size.width, size.height);
        const cv::Size padded = m.padded_size(size);
        const double share = static_cast<double>(fm::MARGIN_TOKENS) / fm::MODEL_TOKENS;
        // One pixel of slack covers the rounding up and the uneven split. A width of 37 pads to
        // 40, its 3 pixels split 1 / 2, while the exact share is 40 * 2 / 72 = 1.11.
        EXPECT_NEAR(m.left, share * padded.width, 1.0) << size;
        EXPECT_NEAR(m.right, share * padded.width, 1.0) << size;
        EXPECT_NEAR(m.top, share * padded.height, 1.0) << size;
        EXPECT_NEAR(m.bottom, share * padded.height, 1.0) << size;
    }
}

TEST(FrameMargin, WindowIsPaddedOnlyWhereItMeetsThePlateEdge) {
    const cv::Size plate(960, 540);
    struct Case {
        const char* what;
        std::optional<fm::Box> box;
        bool on;
        bool left, top, right, bottom;
    };
    // Boxes run left, top, right, bottom with the last two exclusive, so a box meets the right
    // edge of this plate at 960, not 959.
    const Case cases[] = {
        {"inside", fm::Box{100, 50, 200, 100}, true, false, false, false, false},
        {"top-left corner", fm::Box{0, 0, 100, 50}, true, true, true, false, false},
        {"right edge, one past the last column", fm::Box{860, 100, 960, 200}, true, false, false, true, false},
        {"bottom edge", fm::Box{100, 440, 300, 540}, true, false, false, false, true},
        {"whole plate as a box", fm::Box{0, 0, 960, 540}, true, true, true, true, true},
        {"no box", std::nullopt, true, true, true, true, true},
        {"off", fm::Box{0, 0, 100, 50}, false, false, false, false, false},
        {"off without a box", std::nullopt, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const Margin m = fm::for_window(c.box, plate, c.on);
        EXPECT_EQ(m.left > 0, c.left) << c.what;
        EXPECT_EQ(m.top > 0, c.top) << c.what;
        EXPECT_EQ(m.right > 0, c.right) << c.what;
        EXPECT_EQ(m.bottom > 0, c.bottom) << c.what;
    }
    EXPECT_EQ(fm::for_window(std::nullopt, plate), fm::for_frame(960, 540));
    // One padded side takes the whole margin of its axis: ceil(100 * 72 / 70) - 100.
    EXPECT_EQ(fm::for_window(fm::Box{0, 100, 100, 200}, plate), (Margin{3, 0, 0, 0}));
}

TEST(FrameMargin, PadRepeatsEdgesAndCutUndoesIt) {
    const Margin m{3, 2, 1, 4};
    cv::Mat mask = cv::Mat::zeros(6, 8, CV_8U);
    mask.col(0).setTo(255);
    mask.at<uchar>(5, 7) = 7;
    cv::Mat rgb(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    rgb.at<cv::Vec3b>(0, 0) = cv::Vec3b(1, 2, 3);
    cv::Mat floats(6, 8, CV_32F, cv::Scalar(0.25f));
    for (const cv::Mat& a : {mask, rgb, floats}) {
        const cv::Mat padded = fm::pad(a, m);
        EXPECT_EQ(padded.size(), m.padded_size(a.cols, a.rows));
        EXPECT_EQ(padded.type(), a.type());
        const cv::Mat back = fm::cut(padded, m);
        // Sizes must agree before the norm is taken, as cv::norm throws on arrays of different
        // sizes.
        ASSERT_EQ(back.size(), a.size());
        EXPECT_EQ(cv::norm(back, a, cv::NORM_INF), 0.0);
    }
    const cv::Mat padded = fm::pad(mask, m);
    // A mask set along its left edge is set across the whole left margin.
    EXPECT_EQ(cv::countNonZero(padded.colRange(0, m.left + 1) != 255), 0);
    // The corner lies in both the right and bottom margins, and takes the picture's own corner
    // pixel.
    EXPECT_EQ(padded.at<uchar>(padded.rows - 1, padded.cols - 1), 7);
    EXPECT_EQ(fm::pad(rgb, m).at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));

    // Nothing to add or take off: the array itself.
    EXPECT_EQ(fm::pad(mask, fm::NO_MARGIN).data, mask.data);
    EXPECT_EQ(fm::cut(mask, fm::NO_MARGIN).data, mask.data);
    // Three columns cannot hold the 3 + 1 columns to be taken off, nor five rows the 2 + 4.
    EXPECT_THROW(fm::cut(cv::Mat::zeros(5, 3, CV_8U), m), tsy::ValueError);
    EXPECT_THROW(fm::pad(mask, Margin{-1, 0, 0, 0}), tsy::ValueError);
    EXPECT_THROW(fm::pad(cv::Mat(), m), tsy::ValueError);
}

TEST(FrameMargin, PointsMoveIntoThePaddedFrame) {
    const Margin m{10, 5, 10, 5};
    // Points are fractions of the frame: x is (0.5 * 100 + 10) / 120, y is (0 * 50 + 5) / 60.
    const auto [x, y] = fm::point_in(0.5, 0.0, cv::Size(100, 50), m);
    EXPECT_DOUBLE_EQ(x, 0.5);
    EXPECT_DOUBLE_EQ(y, 5.0 / 60.0);
    const auto [x0, y0] = fm::point_in(0.0, 1.0, cv::Size(100, 50), m);
    EXPECT_DOUBLE_EQ(x0, 10.0 / 120.0);
    EXPECT_DOUBLE_EQ(y0, 55.0 / 60.0);
    // Without a margin the fractions come back exactly, with no rounding on the way.
    const auto same = fm::point_in(0.1, 0.7, cv::Size(3, 7), fm::NO_MARGIN);
    EXPECT_EQ(same.first, 0.1);
    EXPECT_EQ(same.second, 0.7);
}

TEST(FrameMargin, GridCutKeepsTheRealFrameArea) {
    // 288 cells a side: a padded side takes 288 * 2 / 72 = 8 cells.
    cv::Mat grid(288, 288, CV_32F, cv::Scalar(-1.0f));
    grid(cv::Rect(8, 0, 280, 280)).setTo(1.0f);
    // Any padded side loses 8 cells, whether its margin is 5 pixels or 7; the pixel count only
    // tells which sides were padded.
    const cv::Mat cut = fm::grid_cut(grid, Margin{5, 0, 0, 7});
    EXPECT_EQ(cut.size(), cv::Size(280, 280));
    EXPECT_EQ(cv::countNonZero(cut != 1.0f), 0);
    // A plain view without the left columns would have gaps between its rows, so the cut has to be
    // packed.
    EXPECT_TRUE(cut.isContinuous());
    EXPECT_EQ(fm::grid_cut(grid, fm::NO_MARGIN).data, grid.data);

    const int sizes[] = {1, 1, 288, 288};
    cv::Mat stacked(4, sizes, CV_32F, cv::Scalar(0.0f));
    // With more than two dimensions the last two are rows and columns; all four sides are padded
    // here, so each loses 8 + 8 cells.
    const cv::Mat stacked_cut = fm::grid_cut(stacked, fm::for_frame(960, 540));
    ASSERT_EQ(stacked_cut.dims, 4);
    EXPECT_EQ(stacked_cut.size[2], 272);
    EXPECT_EQ(stacked_cut.size[3], 272);
}

}  // namespace frame_margin_test
