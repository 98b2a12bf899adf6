// The band around the solid core, and the signed volumes of the hull test.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/rebuild/colour_hull.h"
#include "backend/bordergrow/rebuild/core_band.h"

namespace tsy::bordergrow {
namespace core_band_test {

TEST(MeasuredBand, LeavesOutDustAndCore) {
    cv::Mat alpha = (cv::Mat_<float>(1, 4) << static_cast<float>(0.5 / 255.0), 0.002f, 0.5f, 1.0f);
    cv::Mat core = (cv::Mat_<uchar>(1, 4) << 0, 0, 1, 1);
    cv::Mat band = measured_band(alpha, core);
    EXPECT_EQ(band.at<uchar>(0, 0), 0);  // exactly the dust level
    EXPECT_EQ(band.at<uchar>(0, 1), 1);
    EXPECT_EQ(band.at<uchar>(0, 2), 0);  // core, whatever its alpha
    EXPECT_EQ(band.at<uchar>(0, 3), 0);
    EXPECT_THROW(measured_band(alpha, cv::Mat::zeros(1, 3, CV_8U)), ValueError);
}

TEST(CoreBandGeometry, DistancesOutOfAndIntoTheCore) {
    cv::Mat core = cv::Mat::zeros(5, 6, CV_8U);
    core.colRange(0, 3).setTo(1);
    CoreBandGeometry g = core_band_geometry(core, cv::Mat::zeros(5, 6, CV_8U));
    EXPECT_EQ(g.width, 1.0);  // no band pixel
    EXPECT_EQ(g.outward.at<float>(2, 1), 0.0f);
    EXPECT_NEAR(g.outward.at<float>(2, 3), 0.955f, 1e-4);
    EXPECT_NEAR(g.depth.at<float>(2, 2), 0.955f, 1e-4);
    EXPECT_EQ(g.depth.at<float>(2, 4), 0.0f);
}

TEST(CoreBandGeometry, WidthIsTheMedianRaisedToOne) {
    cv::Mat core = cv::Mat::zeros(1, 8, CV_8U);
    core.at<uchar>(0, 0) = 1;
    const auto width_over = [&](std::initializer_list<int> cols) {
        cv::Mat band = cv::Mat::zeros(1, 8, CV_8U);
        for (int col : cols) band.at<uchar>(0, col) = 1;
        return core_band_geometry(core, band);
    };
    // One pixel beside the core measures 0.955: raised to 1.
    EXPECT_EQ(width_over({1}).width, 1.0);
    // An even count: the mean of the two middle values.
    CoreBandGeometry even = width_over({2, 4});
    EXPECT_EQ(even.width, static_cast<double>((even.outward.at<float>(0, 2) + even.outward.at<float>(0, 4)) / 2.0f));
    EXPECT_NEAR(even.width, 3 * 0.955, 1e-3);
    // An odd count: the middle value.
    CoreBandGeometry odd = width_over({7, 3, 5});
    EXPECT_EQ(odd.width, static_cast<double>(odd.outward.at<float>(0, 5)));
}

TEST(Vol, SignedTripleProducts) {
    cv::Mat u = (cv::Mat_<float>(4, 3) << 1, 0, 0, 1, 0, 0, 1, 2, 3, 2, 0, 0);
    cv::Mat v = (cv::Mat_<float>(4, 3) << 0, 1, 0, 0, 0, 1, 4, 5, 6, 0, 1, 0);
    cv::Mat w = (cv::Mat_<float>(4, 3) << 0, 0, 1, 0, 1, 0, 5, 7, 9, 0, 0, 1);
    cv::Mat out = vol(u, v, w);
    ASSERT_EQ(out.rows, 4);
    ASSERT_EQ(out.type(), CV_32F);
    EXPECT_EQ(out.at<float>(0), 1.0f);
    EXPECT_EQ(out.at<float>(1), -1.0f);  // v and w swapped
    EXPECT_EQ(out.at<float>(2), 0.0f);   // w = u + v: one plane
    EXPECT_EQ(out.at<float>(3), 2.0f);   // doubling u doubles the value
    cv::Mat cyclic = vol(v, w, u);
    EXPECT_EQ(cv::norm(cyclic, out, cv::NORM_INF), 0.0);
    EXPECT_EQ(vol(u, v, v).at<float>(0), 0.0f);
    EXPECT_THROW(vol(u, v, cv::Mat::zeros(3, 3, CV_32F)), ValueError);
}

}  // namespace core_band_test
}  // namespace tsy::bordergrow
