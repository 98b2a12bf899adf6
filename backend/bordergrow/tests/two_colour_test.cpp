// The two-colour reading, the edge band width and the thin alpha lift.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "backend/bordergrow/band_measures.h"
#include "backend/bordergrow/setup.h"
#include "backend/bordergrow/squeeze/two_colour.h"

namespace tsy::bordergrow {
namespace two_colour_test {

cv::Mat plate_of(int h, int w, cv::Vec3f colour) { return cv::Mat(h, w, CV_32FC3, cv::Scalar(colour[0], colour[1], colour[2])); }

TEST(TwoColourFit, SolidAndEmptyPixelsReadTheirOwnColour) {
    cv::Mat alpha = cv::Mat::zeros(3, 6, CV_32F);
    alpha.colRange(3, 6).setTo(1.0);
    alpha.col(2).setTo(0.3);
    cv::Mat plate = plate_of(3, 6, {0.1f, 0.2f, 0.3f});
    plate.colRange(3, 6).setTo(cv::Scalar(0.8, 0.7, 0.2));
    plate.col(2).setTo(cv::Scalar(0.45, 0.45, 0.25));
    for (const char* transfer : {"linear", "srgb"}) {
        const TwoColourFit fit = two_colour_fit(plate, alpha, {.transfer = transfer});
        EXPECT_EQ(fit.implied.at<float>(1, 4), 1.0f) << transfer;
        EXPECT_EQ(fit.implied.at<float>(1, 0), 0.0f) << transfer;
        EXPECT_EQ(fit.body.at<cv::Vec3f>(1, 4), plate.at<cv::Vec3f>(1, 4));
        EXPECT_EQ(fit.back.at<cv::Vec3f>(1, 0), plate.at<cv::Vec3f>(1, 0));
        ASSERT_TRUE(fit.residual.has_value());
        EXPECT_NEAR(fit.residual->at<float>(1, 4), 0.0f, 1e-5);
        EXPECT_NEAR(fit.residual->at<float>(1, 0), 0.0f, 1e-5);
        const TwoColourFit bare = two_colour_fit(plate, alpha, {.transfer = transfer, .want_residual = false});
        EXPECT_FALSE(bare.residual.has_value());
        EXPECT_EQ(cv::norm(bare.implied, fit.implied, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(bare.body, fit.body, cv::NORM_INF), 0.0);
    }
    // Soft values play no part.
    cv::Mat other = alpha.clone();
    other.col(2).setTo(0.9);
    EXPECT_EQ(cv::norm(two_colour_fit(plate, other).implied, two_colour_fit(plate, alpha).implied, cv::NORM_INF), 0.0);
}

TEST(TwoColourFit, CoincidingColoursAndOverRangeValues) {
    cv::Mat alpha = cv::Mat::zeros(1, 3, CV_32F);
    alpha.at<float>(0, 2) = 1.0f;
    alpha.at<float>(0, 1) = 0.5f;
    cv::Mat plate = plate_of(1, 3, {0.4f, 0.4f, 0.4f});
    plate.at<cv::Vec3f>(0, 1) = {0.7f, 0.4f, 0.0f};
    TwoColourFit fit = two_colour_fit(plate, alpha);
    EXPECT_EQ(fit.implied.at<float>(0, 1), 0.0f);
    EXPECT_NEAR(fit.residual->at<float>(0, 1), std::sqrt(0.3 * 0.3 + 0.4 * 0.4), 1e-6);

    // A highlight above 1.0 and a fourth channel: clipped and ignored.
    cv::Mat four(1, 3, CV_32FC4, cv::Scalar(0.0, 0.0, 0.0, 7.0));
    four.at<cv::Vec4f>(0, 2) = {1.5f, 1.0f, 2.0f, 7.0f};
    four.at<cv::Vec4f>(0, 1) = {1.2f, 1.0f, 1.0f, 7.0f};
    fit = two_colour_fit(four, alpha);
    EXPECT_EQ(fit.body.at<cv::Vec3f>(0, 0), cv::Vec3f(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(fit.implied.at<float>(0, 1), 1.0f);
    EXPECT_NEAR(fit.residual->at<float>(0, 1), 0.0f, 1e-6);
}

// Matte 0 at column 0 rising evenly to 1 at column 16; the plate's back colour up to
// column 8, the half mix at 9, the body colour from 10.
TEST(EdgeBandWidth, PictureEdgeNarrowerThanTheMatte) {
    const int w = 24;
    cv::Mat alpha(5, w, CV_64F);
    for (int c = 0; c < w; ++c) alpha.col(c).setTo(std::min(c / 16.0, 1.0));
    const cv::Vec3f back{0.1f, 0.2f, 0.3f}, body{0.8f, 0.6f, 0.4f};
    cv::Mat plate = plate_of(5, w, back);
    plate.colRange(10, w).setTo(cv::Scalar(body[0], body[1], body[2]));
    const cv::Vec3f half = (back + body) / 2.0f;
    plate.col(9).setTo(cv::Scalar(half[0], half[1], half[2]));
    const cv::Mat width = edge_band_width(plate, alpha);
    ASSERT_EQ(width.type(), CV_32F);
    EXPECT_NEAR(width.at<float>(2, 9), 2 * 0.955, 1e-3);
    EXPECT_NEAR(width.at<float>(2, 4), 6 * 0.955, 1e-3);
    const cv::Mat matte_width = band_thickness(alpha);
    EXPECT_NEAR(matte_width.at<float>(2, 9), 16 * 0.955, 1e-3);
    EXPECT_EQ(cv::countNonZero(width > matte_width), 0);

    // Without an empty pixel: the matte's own band width, no fit.
    cv::Mat full = alpha.clone();
    full.col(0).setTo(0.01);
    EXPECT_EQ(cv::norm(edge_band_width(plate, full), band_thickness(full), cv::NORM_INF), 0.0);
}

// Empty columns 0..4 of the back colour, one soft pixel at column 5, solid body from 6.
struct LiftScene {
    cv::Mat alpha = cv::Mat::zeros(5, 12, CV_32F);
    cv::Mat plate;
    LiftScene(cv::Vec3f back, cv::Vec3f body, cv::Vec3f soft_colour, float soft_alpha = 0.5f) {
        alpha.colRange(6, 12).setTo(1.0);
        alpha.at<float>(2, 5) = soft_alpha;
        plate = plate_of(5, 12, back);
        plate.colRange(6, 12).setTo(cv::Scalar(body[0], body[1], body[2]));
        plate.at<cv::Vec3f>(2, 5) = soft_colour;
    }
    float lifted() const { return lift_thin_alpha(plate, alpha).at<float>(2, 5); }
    float residual() const { return two_colour_fit(plate, alpha).residual->at<float>(2, 5); }
};

TEST(LiftThinAlpha, RaisesTrustedThinPixels) {
    const cv::Vec3f body{0.6f, 0.6f, 0.6f};
    const cv::Vec3f back = body - cv::Vec3f(30.0f, 30.0f, 30.0f) / 255.0f;
    const LiftScene scene(back, body, 0.8f * body + 0.2f * back);
    EXPECT_NEAR(scene.lifted(), 0.8f, 1e-5);
    const cv::Mat before = scene.alpha.clone();
    const cv::Mat out = lift_thin_alpha(scene.plate, scene.alpha);
    EXPECT_EQ(cv::norm(scene.alpha, before, cv::NORM_INF), 0.0);
    EXPECT_NE(out.data, scene.alpha.data);
    EXPECT_EQ(out.at<float>(2, 0), 0.0f);
    EXPECT_EQ(out.at<float>(2, 8), 1.0f);

    // A pixel whose implied density is below its alpha keeps its alpha.
    EXPECT_EQ(LiftScene(back, body, 0.3f * body + 0.7f * back, 0.6f).lifted(), 0.6f);
    // No soft pixel: a new float copy.
    cv::Mat hard = scene.alpha.clone();
    hard.at<float>(2, 5) = 0.0f;
    const cv::Mat same = lift_thin_alpha(scene.plate, hard);
    EXPECT_NE(same.data, hard.data);
    EXPECT_EQ(cv::norm(same, hard, cv::NORM_INF), 0.0);
}

TEST(LiftThinAlpha, SeparationFloorIsStrict) {
    // Body and back on one channel only, their distance stepped across the floor.
    const float floor32 = static_cast<float>(detail::SEPARATION_FLOOR);
    const float back = 0.0f;
    const float exact = back + floor32;
    ASSERT_EQ(exact - back, floor32);  // the difference is exact in float32
    for (const auto& [body, lifts] : {std::pair{exact, false}, std::pair{std::nextafter(exact, 1.0f), true}}) {
        const cv::Vec3f k{back, 0.5f, 0.5f}, b{body, 0.5f, 0.5f};
        const LiftScene scene(k, b, 0.8f * b + 0.2f * k);
        EXPECT_EQ(scene.lifted() > 0.5f, lifts) << body - back;
    }
}

TEST(LiftThinAlpha, ModelFitsIsInclusive) {
    // Body, back and the mix at 0.75 are exact in float32; the pixel leaves the segment by
    // whole float32 steps (n0, n1, -(n0 + n1)) of 2^-25, orthogonal to it. Search them for
    // a residual of exactly MODEL_FITS in float32, and for the nearest one above it.
    const cv::Vec3f body{0.5f, 0.5f, 0.5f}, back{0.25f, 0.25f, 0.25f};
    const float u = 0x1p-25f;
    const auto scene = [&](double n0, double n1) {
        const cv::Vec3f offset(static_cast<float>(n0) * u, static_cast<float>(n1) * u, -static_cast<float>(n0 + n1) * u);
        return LiftScene(back, body, cv::Vec3f(0.4375f, 0.4375f, 0.4375f) + offset);
    };
    const float target = static_cast<float>(detail::MODEL_FITS);
    const double radius = detail::MODEL_FITS / u;
    std::optional<std::pair<double, double>> exact, above;
    float above_residual = std::numeric_limits<float>::infinity();
    for (int j = 0; j < 600 && !exact; ++j) {
        const int n1 = j * 613;
        const double n0 = std::round((-n1 + std::sqrt(2.0 * radius * radius - 3.0 * n1 * n1)) / 2.0);
        for (double k : {n0 - 1, n0, n0 + 1}) {
            const float r = scene(k, n1).residual();
            if (r == target) exact = std::pair{k, static_cast<double>(n1)};
            if (r > target && r < above_residual) above_residual = r, above = std::pair{k, static_cast<double>(n1)};
        }
    }
    ASSERT_TRUE(exact.has_value());
    ASSERT_TRUE(above.has_value());
    EXPECT_NEAR(scene(exact->first, exact->second).lifted(), 0.75f, 1e-4);
    EXPECT_EQ(scene(above->first, above->second).lifted(), 0.5f);
}

TEST(LiftThinAlpha, TwoObjectsInTheWindowLeaveThePixelAlone) {
    // The soft pixel between the background (left) and two solid objects of different
    // colours above and below the right-hand side.
    cv::Mat alpha = cv::Mat::zeros(11, 12, CV_32F);
    alpha.rowRange(0, 11).colRange(6, 12).setTo(1.0);
    alpha.at<float>(5, 5) = 0.5f;
    const cv::Vec3f back{0.2f, 0.2f, 0.2f}, top{0.8f, 0.3f, 0.3f}, bottom{0.3f, 0.3f, 0.8f};
    cv::Mat plate = plate_of(11, 12, back);
    plate.rowRange(0, 6).colRange(6, 12).setTo(cv::Scalar(top[0], top[1], top[2]));
    plate.rowRange(6, 11).colRange(6, 12).setTo(cv::Scalar(bottom[0], bottom[1], bottom[2]));
    plate.at<cv::Vec3f>(5, 5) = 0.8f * top + 0.2f * back;
    EXPECT_EQ(lift_thin_alpha(plate, alpha).at<float>(5, 5), 0.5f);
    // The same pixel with one object only is lifted.
    plate.rowRange(6, 11).colRange(6, 12).setTo(cv::Scalar(top[0], top[1], top[2]));
    EXPECT_NEAR(lift_thin_alpha(plate, alpha).at<float>(5, 5), 0.8f, 1e-5);
}

}  // namespace two_colour_test
}  // namespace tsy::bordergrow
