/*
 * Checks the geometry behind crop windows with small hand-made masks and numbers. The first tests
 * go from a mask to its inclusive foreground box and from a list of masks to boxes keyed by
 * position. The later ones look for a single frame whose size jumps above both neighbours, and
 * check the factor that fits a box into a target size. The tests share no state, and most are
 * tables of cases whose label or width is printed on failure.
 */
#include "backend/base/mattes/crop_window.h"

#include <array>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

namespace crop_window_test {

namespace cw = tsy::crop_window;
using Box = std::array<int, 4>;

TEST(CropWindow, BoxOfTheForeground) {
    struct Case {
        const char* what;
        cv::Mat mask;
        std::optional<Box> expected;
    };
    cv::Mat corner = cv::Mat::zeros(10, 20, CV_8U);
    corner.at<uchar>(0, 0) = 255;
    cv::Mat block = cv::Mat::zeros(100, 200, CV_8U);
    // The rectangle is given as x, y, width and height, while the expected box has inclusive
    // corners: 50 + 100 - 1 = 149 and 10 + 10 - 1 = 19.
    block(cv::Rect(50, 10, 100, 10)).setTo(255);
    cv::Mat low = cv::Mat::zeros(5, 5, CV_8U);
    low.at<uchar>(4, 3) = 1;
    cv::Mat floats = cv::Mat::zeros(6, 6, CV_32F);
    // In a float mask 0.4 is background and 0.9 is foreground, so the box covers only the second
    // pixel. In the 8-bit mask above, a value of 1 is already enough.
    floats.at<float>(1, 2) = 0.4f;
    floats.at<float>(3, 4) = 0.9f;
    cv::Mat colour = cv::Mat::zeros(4, 4, CV_8UC3);
    colour.at<cv::Vec3b>(2, 1) = cv::Vec3b(0, 0, 9);
    const Case cases[] = {
        {"single corner pixel", corner, Box{0, 0, 0, 0}},
        {"block", block, Box{50, 10, 149, 19}},
        {"low nonzero value", low, Box{3, 4, 3, 4}},
        {"float above half", floats, Box{4, 3, 4, 3}},
        {"any channel", colour, Box{1, 2, 1, 2}},
        {"all zero", cv::Mat::zeros(8, 8, CV_8U), std::nullopt},
        {"empty", cv::Mat(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cw::mask_bbox(c.mask), c.expected) << c.what;
        EXPECT_EQ(cw::mask_has_foreground(c.mask), c.expected.has_value()) << c.what;
    }
}

TEST(CropWindow, BoxesOfAListKeyedByPosition) {
    cv::Mat a = cv::Mat::zeros(8, 8, CV_8U);
    a(cv::Rect(2, 3, 2, 1)).setTo(255);
    cv::Mat b = cv::Mat::zeros(8, 8, CV_8U);
    b.at<uchar>(7, 7) = 1;
    // The blank mask and the empty one give no entry, and the others keep their list positions, so
    // the keys are 0 and 3 rather than 0 and 1.
    const std::map<std::size_t, Box> boxes = cw::boxes_from_masks({a, cv::Mat::zeros(8, 8, CV_8U), cv::Mat(), b});
    EXPECT_EQ(boxes, (std::map<std::size_t, Box>{{0, Box{2, 3, 3, 3}}, {3, Box{7, 7, 7, 7}}}));
    EXPECT_TRUE(cw::boxes_from_masks({}).empty());
}

// A frame counts only when it exceeds both the frame before and the frame after by more than the
// ratio. With 100, 150, 100 the middle frame is exactly 1.5 times its neighbours and is not
// reported. With 100, 400, 400, 100 each large frame has an equally large neighbour, so neither
// is.
TEST(CropWindow, IsolatedGrowthNeedsANeighbourOnEachSide) {
    using Sizes = std::map<std::int64_t, double>;
    struct Case {
        const char* what;
        Sizes sizes;
        std::set<std::int64_t> jumps;
    };
    const Case cases[] = {
        {"one frame jumps", {{0, 100}, {1, 100}, {2, 400}, {3, 110}, {4, 100}}, {2}},
        {"keys with gaps use their neighbours in order", {{10, 100}, {20, 400}, {40, 100}}, {20}},
        {"the last frame has one neighbour", {{0, 100}, {1, 100}, {2, 400}}, {}},
        {"the first frame has one neighbour", {{0, 400}, {1, 100}, {2, 100}}, {}},
        {"two large frames in a row are growth", {{0, 100}, {1, 400}, {2, 400}, {3, 100}}, {}},
        {"exactly the ratio is no jump", {{0, 100}, {1, 150}, {2, 100}}, {}},
        {"larger than one neighbour only", {{0, 100}, {1, 200}, {2, 180}}, {}},
        {"too few frames", {{0, 100}, {1, 900}}, {}},
        {"no frames", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cw::isolated_growth_frames(c.sizes), c.jumps) << c.what;
}

// The scale is the smaller of target width over box width and target height over box height. For
// the 500 x 400 box these are 1.536 and 1.92, so 1.536 is expected.
TEST(CropWindow, LetterboxScaleKeepsTheShape) {
    struct Case {
        cw::LetterboxCropWindow window;
        double scale;
    };
    const Case cases[] = {
        {{{0, 0, 767, 767}, 768, 768}, 1.0},
        {{{0, 0, 1535, 767}, 768, 768}, 0.5},    // the width limits
        {{{10, 20, 909, 919}, 768, 768}, 768.0 / 900.0},
        {{{0, 0, 499, 399}, 768, 768}, 768.0 / 500.0},  // a small plate is enlarged
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.window.scale(), c.scale) << c.window.box.width();
}

}  // namespace crop_window_test
