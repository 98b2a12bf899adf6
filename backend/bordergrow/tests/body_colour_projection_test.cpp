// The rim's body-colour target: when there is none, the band and collar it covers, the
// signed distances in the order of its pixels, given groups, cancel, and the device.
#include <cmath>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/body_colour_projection.h"

namespace tsy::bordergrow {
namespace body_colour_projection_test {

struct Frame {
    cv::Mat fg, alpha, plate;
};

// A 40 x 40 frame: a solid square of two body colours (left and right halves) with a
// soft ramp `ramp` pixels wide around it (or dust only), on a green plate colour.
Frame square(int ramp, float dust = 0.0f) {
    const int n = 40;
    Frame f{cv::Mat(n, n, CV_32FC3), cv::Mat::zeros(n, n, CV_32F), cv::Mat()};
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int d = std::max(std::max(10 - x, x - 29), std::max(10 - y, y - 29));
            float a = d <= 0 ? 1.0f : (ramp > 0 ? std::max(0.0f, 1.0f - static_cast<float>(d) / (ramp + 1)) : 0.0f);
            if (d > 0 && dust > 0.0f && d <= 3) a = dust;
            f.alpha.at<float>(y, x) = a;
            const cv::Vec3f body = x < 20 ? cv::Vec3f(0.8f, 0.3f, 0.2f) : cv::Vec3f(0.2f, 0.3f, 0.8f);
            f.fg.at<cv::Vec3f>(y, x) = body * (0.9f + 0.005f * y) + cv::Vec3f(0.0f, 0.2f, 0.0f) * (1.0f - a);
        }
    f.plate = f.fg.clone();
    return f;
}

TEST(BodyColourProjection, NothingToProject) {
    const Frame f = square(3);
    EXPECT_FALSE(body_colour_projection(f.fg, cv::Mat(f.alpha * 0.5), f.plate)) << "no core";
    cv::Mat hard;
    cv::threshold(f.alpha, hard, 0.999, 1.0, cv::THRESH_BINARY);
    EXPECT_FALSE(body_colour_projection(f.fg, hard, f.plate)) << "no band";
}

TEST(BodyColourProjection, BandAndCollarWithSignedDistances) {
    const Frame f = square(4);
    const auto t = body_colour_projection(f.fg, f.alpha, f.plate);
    ASSERT_TRUE(t);
    const int n = cv::countNonZero(t->where);
    ASSERT_EQ(t->donor.rows, n);
    ASSERT_EQ(t->donor.cols, 3);
    ASSERT_EQ(t->signed_distance.rows, n);
    EXPECT_GE(t->sigma, 1.0);
    int i = 0;
    for (int y = 0; y < f.alpha.rows; ++y)
        for (int x = 0; x < f.alpha.cols; ++x) {
            if (!t->where.at<uchar>(y, x)) {
                EXPECT_FALSE(f.alpha.at<float>(y, x) > 0.0f && f.alpha.at<float>(y, x) < 0.99f) << y << "," << x;
                continue;
            }
            const float s = t->signed_distance.at<float>(i++);
            EXPECT_NE(s, 0.0f);
            if (f.alpha.at<float>(y, x) >= 0.99f) {
                EXPECT_LE(s, -0.955f) << "collar pixel " << y << "," << x;
                EXPECT_GE(s, -static_cast<float>(t->sigma) - 1e-6f);
            } else {
                EXPECT_GE(s, 0.955f) << "band pixel " << y << "," << x;
            }
        }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(t->donor.at<float>(r, c)));
}

TEST(BodyColourProjection, DustOnlyBandAtTheLeastRadius) {
    const Frame f = square(0, 0.25f / 255.0f);
    const auto t = body_colour_projection(f.fg, f.alpha, f.plate);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->sigma, 1.0);
    // The dust ring of three pixels round the square, and a collar one pixel deep: the
    // core pixels with a straight neighbour outside (depth 0.955), not the next row in.
    EXPECT_EQ(t->where.at<uchar>(10 - 3, 15), 1);
    EXPECT_EQ(t->where.at<uchar>(10, 15), 1);
    EXPECT_EQ(t->where.at<uchar>(11, 15), 0);
    EXPECT_EQ(t->where.at<uchar>(10 - 4, 15), 0);
}

TEST(BodyColourProjection, GivenGroupsSkipThePlate) {
    const Frame f = square(4);
    const auto groups = core_groups(f.plate, f.alpha);
    ASSERT_TRUE(groups);
    const auto computed = body_colour_projection(f.fg, f.alpha, f.plate);
    const auto given = body_colour_projection(f.fg, f.alpha, cv::Mat(), {.solid_thr = 2.0, .groups = &*groups});
    ASSERT_TRUE(computed && given);
    EXPECT_EQ(cv::norm(computed->donor, given->donor, cv::NORM_INF), 0.0);
}

TEST(BodyColourProjection, CancelReturnsNothing) {
    const Frame f = square(4);
    EXPECT_THROW(body_colour_projection(f.fg, f.alpha, f.plate,
                                        {.check_cancel = [] { throw std::runtime_error("cancelled"); }}),
                 std::runtime_error);
}

TEST(BodyColourProjection, DeviceKeepsTheDonorThere) {
    // One grouping for both: the device grouping may round Lab values differently.
    const Frame f = square(4);
    const auto groups = core_groups(f.plate, f.alpha);
    ASSERT_TRUE(groups);
    const auto host = body_colour_projection(f.fg, f.alpha, f.plate, {.groups = &*groups});
    auto dev = std::make_shared<testing::FakeDevice>();
    edge_extend_gpu::ScopedDevice scope(dev);
    const auto on = body_colour_projection(f.fg, f.alpha, f.plate, {.groups = &*groups});
    ASSERT_TRUE(host && on);
    ASSERT_TRUE(on->donor_device);
    EXPECT_TRUE(on->donor.empty());
    EXPECT_EQ(cv::countNonZero(on->where != host->where), 0);
    EXPECT_EQ(cv::norm(on->signed_distance, host->signed_distance, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(dev->asnumpy(*on->donor_device), host->donor, cv::NORM_INF), 1e-4);
}

}  // namespace body_colour_projection_test
}  // namespace tsy::bordergrow
