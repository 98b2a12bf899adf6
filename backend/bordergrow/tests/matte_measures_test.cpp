// Matte measures: soft share, subject window, slope and band thickness.
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/band_measures.h"
#include "backend/bordergrow/matte_measures.h"

namespace tsy::bordergrow {
namespace matte_measures_test {

cv::Mat row_of(std::initializer_list<float> values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_32F);
    int i = 0;
    for (float v : values) m.at<float>(0, i++) = v;
    return m;
}

TEST(MatteSoftnessRatio, CountsSoftAmongNonEmptyPixels) {
    struct Case {
        cv::Mat alpha;
        double expected;
    };
    const Case cases[] = {
        {row_of({0.005f, 0.5f, 0.995f, 1.0f}), 1.0 / 3.0},
        {row_of({0.0f, 0.0f}), 0.0},
        {cv::Mat(0, 0, CV_32F), 0.0},
        {row_of({0.0f, 1.0f, 0.99f}), 0.0},  // a float32 0.99 is solid
        {row_of({0.01f, 0.5f}), 1.0},        // a float32 0.01 is empty
        {row_of({0.2f, 0.7f}), 1.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(matte_softness_ratio(c.alpha), c.expected);
    // An 8-bit matte is compared in its own whole numbers.
    cv::Mat bytes = (cv::Mat_<uchar>(1, 3) << 0, 1, 255);
    EXPECT_DOUBLE_EQ(matte_softness_ratio(bytes), 0.0);
}

TEST(SubjectWindow, BoxesTheInsideAndWidensByTheMargin) {
    cv::Mat alpha = cv::Mat::zeros(10, 12, CV_32F);
    alpha.at<float>(4, 6) = 0.5f;
    struct Case {
        double margin;
        Window expected;
    };
    const Case cases[] = {
        {0, {4, 5, 6, 7}}, {-3, {4, 5, 6, 7}}, {2.9, {2, 7, 4, 9}}, {100, {0, 10, 0, 12}},
    };
    for (const Case& c : cases) {
        auto w = subject_window(alpha, c.margin);
        ASSERT_TRUE(w) << c.margin;
        EXPECT_EQ(*w, c.expected) << c.margin;
    }
    EXPECT_EQ(subject_window(cv::Mat::zeros(4, 4, CV_32F), 2), std::nullopt);
    cv::Mat faint = cv::Mat(3, 3, CV_32F, cv::Scalar(0.01));
    EXPECT_EQ(subject_window(faint, 0), std::nullopt);
}

TEST(Gradient, RampAndConstantAndOneColumn) {
    cv::Mat ramp(3, 5, CV_32F);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) ramp.at<float>(y, x) = static_cast<float>(x);
    auto [gy, gx] = _gradient(ramp);
    ASSERT_EQ(gx.type(), CV_32F);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(gx.at<float>(y, 0), 0.5f);
        EXPECT_EQ(gx.at<float>(y, 2), 1.0f);
        EXPECT_EQ(gx.at<float>(y, 4), 0.5f);
        for (int x = 0; x < 5; ++x) EXPECT_EQ(gy.at<float>(y, x), 0.0f);
    }
    // The transposed ramp gives the vertical derivative first.
    auto [ty, tx] = _gradient(cv::Mat(ramp.t()));
    EXPECT_EQ(ty.at<float>(2, 1), 1.0f);
    EXPECT_EQ(tx.at<float>(2, 1), 0.0f);

    auto [cy, cx] = _gradient(cv::Mat(4, 4, CV_8U, cv::Scalar(9)));
    EXPECT_EQ(cv::countNonZero(cy), 0);
    EXPECT_EQ(cv::countNonZero(cx), 0);
    auto [oy, ox] = _gradient(ramp.col(3).clone());
    EXPECT_EQ(cv::countNonZero(ox), 0);
}

TEST(BandThickness, HardMatteReadsOneStepAtTheEdge) {
    cv::Mat hard = cv::Mat::zeros(5, 6, CV_32F);
    hard.colRange(3, 6).setTo(1.0f);
    cv::Mat band = band_thickness(hard);
    ASSERT_EQ(band.type(), CV_32F);
    EXPECT_NEAR(band.at<float>(2, 2), 0.955f, 1e-4);  // empty beside solid
    EXPECT_NEAR(band.at<float>(2, 3), 0.955f, 1e-4);  // solid beside empty
    EXPECT_NEAR(band.at<float>(2, 5), 3 * 0.955f, 1e-3);
}

TEST(BandThickness, ThresholdsAreInclusiveAndTheEmptySideNeverMoves) {
    // Columns: empty, 0.5, exactly the threshold, solid.
    cv::Mat m = (cv::Mat_<float>(1, 4) << 0.0f, 0.5f, 0.99f, 1.0f);
    cv::Mat band = band_thickness(m);
    EXPECT_NEAR(band.at<float>(0, 1), 2 * 0.955f, 1e-4);
    EXPECT_NEAR(band.at<float>(0, 2), 2 * 0.955f, 1e-4);  // 0.99 is solid: 0 to solid
    cv::Mat lowered = band_thickness(m, {.solid_thr = 0.5});
    EXPECT_NEAR(lowered.at<float>(0, 1), 0.955f, 1e-4);
    EXPECT_NEAR(lowered.at<float>(0, 0), 0.955f, 1e-4);
    // A plane without empty pixels has nothing to measure to: OpenCV's distance for an
    // image without zero pixels, far beyond any distance inside the frame.
    cv::Mat full(2, 2, CV_32F, cv::Scalar(1.0));
    cv::Mat none_empty;
    cv::distanceTransform(cv::Mat::ones(2, 2, CV_8U), none_empty, cv::DIST_L2, 3);
    EXPECT_EQ(band_thickness(full).at<float>(0, 0), none_empty.at<float>(0, 0));
    EXPECT_GT(none_empty.at<float>(0, 0), 100.0f);
}

}  // namespace matte_measures_test
}  // namespace tsy::bordergrow
