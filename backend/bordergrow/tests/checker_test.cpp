// The checkerboard grey rule at frame coordinates and the checker picture of a window.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/bordergrow/preview/checker.h"

namespace tsy::bordergrow {
namespace checker_test {

// Pins down the checkerboard's grey rule and the picture that is built from it. The first test
// checks the rule one point at a time through grey_at, and the second checks how lists of
// coordinates combine. The picture tests then use grey_at as their reference for
// render_checker_bg, so they mean something only while the point test passes.
const float kDark = 0.38f;
const float kLight = 0.62f;

cv::Mat one(double v) { return cv::Mat(1, 1, CV_64F, cv::Scalar(v)); }

float grey_at(double y, double x, double tile) { return detail::checker_grey(one(y), one(x), tile).at<float>(0, 0); }

TEST(CheckerGrey, SquaresFollowFloorDivision) {
    struct Case {
        double y, x, tile;
        float expected;
    };
    // A square is dark when floor(y / tile) + floor(x / tile) is even. At (-25, 0) with tile 24
    // the floor is -2, so dark; rounding toward zero would give -1 and light.
    const std::vector<Case> cases{
        {0, 0, 24, kDark},    {23, 23, 24, kDark},   {0, 24, 24, kLight},  {24, 0, 24, kLight},
        {24, 24, 24, kDark},  {-1, 0, 24, kLight},   {-24, 0, 24, kLight}, {-25, 0, 24, kDark},
        {-1, -1, 24, kDark},  {-25, -1, 24, kLight},
        // The tile is truncated, with a floor of 2.
        {0, 2, 1, kLight},    {0, 1, 0, kDark},      {0, 2, -7, kLight},   {0, 2, 2.9, kLight},
        {0, 23, 24.9, kDark}, {0, 24, 24.9, kLight}, {0, 2, 3, kDark},     {0, 3, 3, kLight},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grey_at(c.y, c.x, c.tile), c.expected) << "(" << c.y << ", " << c.x << ") tile " << c.tile;
}

TEST(CheckerGrey, BroadcastsColumnsRowsAndLists) {
    const cv::Mat column = (cv::Mat_<int>(3, 1) << 0, 24, 48);
    const cv::Mat row = (cv::Mat_<int>(1, 2) << 0, 24);
    const cv::Mat plane = detail::checker_grey(column, row, 24);
    ASSERT_EQ(plane.type(), CV_32F);
    // cv::Size takes width first, so this is 3 rows by 2 columns: one row per y, one column per x.
    ASSERT_EQ(plane.size(), cv::Size(2, 3));
    EXPECT_EQ(plane.at<float>(0, 0), kDark);
    EXPECT_EQ(plane.at<float>(1, 0), kLight);
    EXPECT_EQ(plane.at<float>(1, 1), kDark);
    EXPECT_EQ(plane.at<float>(2, 1), kLight);

    // Two columns of equal length pair up entry by entry, giving 2 x 1 and not a 2 x 2 plane.
    const cv::Mat list = detail::checker_grey((cv::Mat_<int>(2, 1) << 0, 24), (cv::Mat_<int>(2, 1) << 0, 0), 24);
    ASSERT_EQ(list.size(), cv::Size(1, 2));
    EXPECT_EQ(list.at<float>(0), kDark);
    EXPECT_EQ(list.at<float>(1), kLight);

    EXPECT_THROW(detail::checker_grey(cv::Mat(3, 1, CV_32S), cv::Mat(2, 1, CV_32S), 24), ValueError);
}

TEST(CheckerBackground, WindowTakesItsSquaresFromTheFrame) {
    // With alpha 0 the composite is the background itself (the curve round trip aside).
    const cv::Mat fg(30, 40, CV_32FC3, cv::Scalar::all(1.0));
    const cv::Mat alpha(30, 40, CV_32F, cv::Scalar(0));
    // The origin is given as y, x and its fractions are dropped: (10.7, 30.2) starts at frame
    // pixel (10, 30). There 10 / 24 floors to 0 and 30 / 24 to 1, an odd sum, so light.
    const cv::Mat pic = render_checker_bg(fg, alpha, {.tile = 24, .transfer = "linear", .origin = {10.7, 30.2}});
    ASSERT_EQ(pic.type(), CV_32FC3);
    ASSERT_EQ(pic.size(), cv::Size(40, 30));
    EXPECT_EQ(pic.at<cv::Vec3f>(0, 0), cv::Vec3f::all(kLight));   // frame (10, 30)
    EXPECT_EQ(pic.at<cv::Vec3f>(0, 18), cv::Vec3f::all(kDark));   // frame (10, 48)
    EXPECT_EQ(pic.at<cv::Vec3f>(14, 0), cv::Vec3f::all(kDark));   // frame (24, 30)
    for (int r = 0; r < pic.rows; ++r)
        for (int c = 0; c < pic.cols; ++c)
            ASSERT_EQ(pic.at<cv::Vec3f>(r, c)[0], grey_at(10 + r, 30 + c, 24)) << r << ", " << c;
}

TEST(CheckerBackground, IsTheCompositeOverTheGreyPlane) {
    cv::Mat fg(26, 26, CV_32FC3);
    cv::randu(fg, 0.0, 1.0);
    cv::Mat alpha(26, 26, CV_32F);
    cv::randu(alpha, 0.0, 1.0);
    cv::Mat grey(26, 26, CV_32FC3);
    // At 26 pixels a side the picture reaches two pixels into the second square each way, so both
    // greys appear.
    for (int r = 0; r < 26; ++r)
        for (int c = 0; c < 26; ++c) grey.at<cv::Vec3f>(r, c) = cv::Vec3f::all(grey_at(r, c, 24));
    const cv::Mat expected = foreground_estimation::composite_over(fg, alpha, grey, "srgb");
    // The call leaves the options out, so this also fixes their defaults: tile 24, the "srgb"
    // transfer and an origin at the frame's corner.
    EXPECT_EQ(cv::norm(render_checker_bg(fg, alpha), expected, cv::NORM_INF), 0.0);
}

TEST(CheckerBackground, EmptyAlphaGivesAnEmptyPicture) {
    const cv::Mat no_rows = render_checker_bg(cv::Mat(0, 5, CV_32FC3), cv::Mat(0, 5, CV_32F));
    EXPECT_EQ(no_rows.rows, 0);
    EXPECT_EQ(no_rows.cols, 5);
    EXPECT_EQ(no_rows.type(), CV_32FC3);
    const cv::Mat no_cols = render_checker_bg(cv::Mat(4, 0, CV_32FC3), cv::Mat(4, 0, CV_32F));
    EXPECT_EQ(no_cols.rows, 4);
    EXPECT_EQ(no_cols.cols, 0);
}

}  // namespace checker_test
}  // namespace tsy::bordergrow
