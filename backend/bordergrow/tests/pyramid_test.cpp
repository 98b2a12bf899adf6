// The soft ramp and the pyramid sampling helpers.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/pyramid.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {
namespace pyramid_test {

// Expected values follow t * t * (3 - 2 * t) with t clamped to 0..1: 0.25 gives 0.0625 * 2.5 =
// 0.15625. Every value in the table is exact in binary, even as float32, so the scalar and the
// matrix form can both be compared with EXPECT_EQ.
TEST(Smoothstep, Table) {
    const std::vector<std::pair<double, double>> cases = {
        {-0.5, 0.0}, {0.0, 0.0}, {0.25, 0.15625}, {0.5, 0.5}, {0.75, 0.84375}, {1.0, 1.0}, {2.0, 1.0}};
    cv::Mat xs(1, static_cast<int>(cases.size()), CV_32F);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(smoothstep(cases[i].first), cases[i].second) << cases[i].first;
        xs.at<float>(0, static_cast<int>(i)) = static_cast<float>(cases[i].first);
    }
    cv::Mat out = smoothstep(xs);
    ASSERT_EQ(out.type(), CV_32F);  // the constants do not widen float32
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out.at<float>(0, static_cast<int>(i)), static_cast<float>(cases[i].second));
}

TEST(LevelWeight, Table) {
    const double rw = detail::REACH_WEIGHT;
    const double lo = detail::REACH_EASE_FLOOR * rw;
    // Pins the product of the two constants. The rows below are built from them and would move
    // along with a changed value.
    EXPECT_DOUBLE_EQ(lo, 0.0027772491345605765);
    // 0.625 lies midway between 0.25 and 1, so the 0.5 row fits a floor at a quarter of rw and a
    // ramp symmetric about its middle.
    const std::vector<std::pair<double, double>> cases = {
        {0.0, 0.0}, {lo, 0.0}, {0.625 * rw, 0.5}, {rw, 1.0}, {1.0, 1.0}};
    cv::Mat d(static_cast<int>(cases.size()), 1, CV_32F);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NEAR(_level_weight(cases[i].first), cases[i].second, 1e-12);
        d.at<float>(static_cast<int>(i)) = static_cast<float>(cases[i].first);
    }
    cv::Mat w = _level_weight(d);
    ASSERT_EQ(w.type(), CV_32F);
    // The tolerance is looser than for doubles because the inputs were rounded to float32, and the
    // ramp is under 0.01 wide, which magnifies that rounding.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_NEAR(w.at<float>(static_cast<int>(i)), cases[i].second, 1e-5);
}

TEST(BilinearAt, ReadsBetweenPixelCentresAndClamps) {
    const cv::Mat img = (cv::Mat_<float>(2, 2) << 0, 1, 2, 3);
    // Points are (fy[i], fx[i]) pairs, with whole numbers on pixel centres. (0.5, 0.5) averages
    // all four pixels to 1.5, (-3, 7) clamps to row 0, column 1, and (1, 1) is the last pixel,
    // with no neighbour beyond it.
    const cv::Mat fy = (cv::Mat_<float>(1, 4) << 0.5f, -3.0f, 1.0f, 0.0f);
    const cv::Mat fx = (cv::Mat_<float>(1, 4) << 0.5f, 7.0f, 1.0f, 0.25f);
    cv::Mat out = _bilinear_at(img, fy, fx);
    ASSERT_EQ(out.type(), CV_32F);
    ASSERT_EQ(out.rows, 4);
    EXPECT_EQ(out.at<float>(0), 1.5f);
    EXPECT_EQ(out.at<float>(1), 1.0f);
    EXPECT_EQ(out.at<float>(2), 3.0f);
    EXPECT_EQ(out.at<float>(3), 0.25f);

    cv::Mat one(1, 1, CV_32F, cv::Scalar(4.0));
    EXPECT_EQ(_bilinear_at(one, fy, fx).at<float>(2), 4.0f);

    // Channels share the weights of their point.
    std::vector<cv::Mat> planes{img, img * 10, img + 1};
    cv::Mat colour;
    cv::merge(planes, colour);
    // The result has one row per point and one column per channel, so the first point reads 1.5,
    // 15 and 2.5.
    cv::Mat c = _bilinear_at(colour, fy, fx);
    ASSERT_EQ(c.rows, 4);
    ASSERT_EQ(c.cols, 3);
    EXPECT_EQ(c.at<float>(0, 0), 1.5f);
    EXPECT_EQ(c.at<float>(0, 1), 15.0f);
    EXPECT_EQ(c.at<float>(0, 2), 2.5f);
    // Four y values against three x values must be refused.
    EXPECT_THROW(_bilinear_at(img, fy, fx.colRange(0, 3)), ValueError);
}

TEST(HostHalve, SizesAndValues) {
    struct Case {
        cv::Size in;
        cv::Size out;
    };
    // cv::Size is width first. Each side is halved rounding down but never below 1, so 7x5 becomes
    // 3x2 and 9x1 becomes 4x1.
    for (Case c : {Case{{7, 5}, {3, 2}}, Case{{1, 1}, {1, 1}}, Case{{9, 1}, {4, 1}}}) {
        cv::Mat img(c.in, CV_32F, cv::Scalar(0.5));
        EXPECT_EQ(_host_halve(img).size(), c.out) << c.in;
    }
    const cv::Mat square = (cv::Mat_<float>(2, 2) << 0, 1, 2, 3);
    cv::Mat half = _host_halve(square);
    ASSERT_EQ(half.size(), cv::Size(1, 1));
    EXPECT_EQ(half.at<float>(0, 0), 1.5f);
}

TEST(HostHalve, NineChannelsAreResizedInGroupsAndKeepTheirOrder) {
    cv::Mat img(5, 7, CV_32FC(9));
    // The position part is at most 4 * 7 + 6 = 34, below the step of 100 between channels, so a
    // swapped channel can't go unnoticed.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            for (int k = 0; k < 9; ++k) img.ptr<float>(y)[x * 9 + k] = static_cast<float>(k * 100 + y * 7 + x);
    cv::Mat half = _host_halve(img);
    ASSERT_EQ(half.channels(), 9);
    ASSERT_EQ(half.size(), cv::Size(3, 2));
    std::vector<cv::Mat> planes;
    cv::split(img, planes);
    // Each plane resized alone is the reference. 7x5 to 3x2 is not a whole ratio, so fractional
    // area weights are compared too.
    for (int k = 0; k < 9; ++k) {
        cv::Mat expected;
        cv::resize(planes[k], expected, cv::Size(3, 2), 0, 0, cv::INTER_AREA);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(half.ptr<float>(y)[x * 9 + k], expected.at<float>(y, x)) << k;
    }
}

}  // namespace pyramid_test
}  // namespace tsy::bordergrow
