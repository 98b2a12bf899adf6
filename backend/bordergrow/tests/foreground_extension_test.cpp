// Foreground colour carried past the matte's edge.
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/foreground_extension.h"

namespace tsy::bordergrow {
namespace foreground_extension_test {

// One row: a subject in columns 0-1, then empty pixels 1, 2, 3 steps away.
struct Strip {
    // Columns 0 and 1 differ in colour, so a filled pixel shows which of them it was taken from.
    // Red 1.3 in column 1 lies above 1 to bring out the clamp, and the grey 0.7 in column 4 would
    // be lost if the fill ran too far.
    cv::Mat fg{1, 5, CV_32FC3, cv::Scalar(0.0, 0.0, 0.0)};
    cv::Mat alpha = (cv::Mat_<float>(1, 5) << 1.0f, 0.5f, 0.0f, 0.0f, 0.0f);
    Strip() {
        fg.at<cv::Vec3f>(0, 0) = cv::Vec3f(0.9f, 0.9f, 0.9f);
        fg.at<cv::Vec3f>(0, 1) = cv::Vec3f(1.3f, 0.2f, 0.1f);
        fg.at<cv::Vec3f>(0, 4) = cv::Vec3f(0.7f, 0.7f, 0.7f);
    }
};

TEST(ExtendForeground, NoRingGivesTheSameArrayBack) {
    Strip s;
    // Neighbouring pixels are a whole step apart, so a ring of 0.9 reaches none of them and counts
    // as no ring, like 0 or a negative width. Comparing the data pointers proves that no copy was
    // made.
    for (double px : {0.0, -3.0, 0.9}) {
        cv::Mat out = extend_foreground(s.fg, s.alpha, px);
        EXPECT_EQ(out.data, s.fg.data) << px;
    }
    // With nothing to fill, 8-bit input also comes back in its own type, while a filled result is
    // float32.
    cv::Mat bytes(1, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(extend_foreground(bytes, s.alpha, 0).type(), CV_8UC3);
    // Inside nowhere or everywhere, without a kept lookup: nothing to do.
    EXPECT_EQ(extend_foreground(s.fg, cv::Mat::zeros(1, 5, CV_32F), 4).data, s.fg.data);
    EXPECT_EQ(extend_foreground(s.fg, cv::Mat::ones(1, 5, CV_32F), 4).data, s.fg.data);
}

TEST(ExtendForeground, FillsTheRingFromTheNearestInsidePixelClamped) {
    Strip s;
    const NearestLookup n = nearest_index(s.alpha > 0);
    // The lookup's own distance for column 3 is read here because the fill expected there below
    // holds only if it is no more than the ring of 2.
    const float two_steps = n.dist.at<float>(0, 3);
    cv::Mat out = extend_foreground(s.fg, s.alpha, 2);
    ASSERT_EQ(out.type(), CV_32FC3);
    EXPECT_NE(out.data, s.fg.data);
    EXPECT_EQ(out.at<cv::Vec3f>(0, 2), cv::Vec3f(1.0f, 0.2f, 0.1f));  // 1.3 written as 1.0
    EXPECT_EQ(out.at<cv::Vec3f>(0, 1), cv::Vec3f(1.3f, 0.2f, 0.1f));  // the source keeps 1.3
    ASSERT_LE(two_steps, 2.0f);
    EXPECT_EQ(out.at<cv::Vec3f>(0, 3), cv::Vec3f(1.0f, 0.2f, 0.1f));
    EXPECT_EQ(out.at<cv::Vec3f>(0, 4), cv::Vec3f(0.7f, 0.7f, 0.7f));  // beyond the ring
    EXPECT_EQ(s.fg.at<cv::Vec3f>(0, 2), cv::Vec3f(0, 0, 0));            // caller's array untouched
}

TEST(ExtendForeground, ADistanceEqualToTheRingIsFilled) {
    Strip s;
    // A kept lookup whose distances are whole steps.
    NearestLookup n = nearest_index(s.alpha > 0);
    // Only the distances are replaced; the indices still point at column 1. Column 3, at exactly
    // 2, is filled and column 4, at 3, is not, so the ring test is "at most", not "less than".
    n.dist = (cv::Mat_<float>(1, 5) << 0.0f, 0.0f, 1.0f, 2.0f, 3.0f);
    cv::Mat out = extend_foreground(s.fg, s.alpha, 2, {.nearest = n});
    EXPECT_EQ(out.at<cv::Vec3f>(0, 3), cv::Vec3f(1.0f, 0.2f, 0.1f));
    EXPECT_EQ(out.at<cv::Vec3f>(0, 4), cv::Vec3f(0.7f, 0.7f, 0.7f));
}

TEST(ExtendForeground, ThresholdIsStrict) {
    Strip s;
    cv::Mat out = extend_foreground(s.fg, s.alpha, 1, {.threshold = 0.5});
    // Alpha exactly at the threshold counts as outside and is filled from column 0.
    EXPECT_EQ(out.at<cv::Vec3f>(0, 1), cv::Vec3f(0.9f, 0.9f, 0.9f));
}

TEST(ExtendForeground, InPlaceOnlyForFloat32) {
    Strip s;
    // In place, the float32 array of the caller is itself the result, so the fill must show up in
    // s.fg as well.
    cv::Mat out = extend_foreground(s.fg, s.alpha, 1, {.inplace = true});
    EXPECT_EQ(out.data, s.fg.data);
    EXPECT_EQ(s.fg.at<cv::Vec3f>(0, 2), cv::Vec3f(1.0f, 0.2f, 0.1f));

    Strip t;
    cv::Mat f64;
    t.fg.convertTo(f64, CV_64FC3);
    // A float64 picture has to be converted to float32 first, so the request for in place cannot
    // be met: the result has its own buffer and the caller's doubles stay black in column 2.
    cv::Mat converted = extend_foreground(f64, t.alpha, 1, {.inplace = true});
    EXPECT_NE(converted.data, f64.data);
    EXPECT_EQ(converted.type(), CV_32FC3);
    EXPECT_EQ(f64.at<cv::Vec3d>(0, 2), cv::Vec3d(0, 0, 0));
    EXPECT_EQ(converted.at<cv::Vec3f>(0, 2), cv::Vec3f(1.0f, 0.2f, 0.1f));
}

TEST(ExtendForeground, AKeptLookupForAFullMatteFillsNothing) {
    Strip s;
    cv::Mat full = cv::Mat::ones(1, 5, CV_32F);
    const NearestLookup n = nearest_index(full);
    // Passing a lookup changes the outcome for a full matte: without one the same array comes
    // back, while here the result is a new array with equal values.
    cv::Mat out = extend_foreground(s.fg, full, 3, {.nearest = n});
    EXPECT_NE(out.data, s.fg.data);
    EXPECT_EQ(cv::norm(out, s.fg, cv::NORM_INF), 0.0);
}

TEST(ExtendForeground, RingOnTheDeviceUsesExactDistances) {
    auto dev = std::make_shared<testing::FakeDevice>();
    edge_extend_gpu::ScopedDevice scope(dev);
    // One inside pixel in the corner makes the distance to (y, x) equal to sqrt(y*y + x*x). A ring
    // of 2 therefore has to take (0, 2) and leave (1, 2), at about 2.236.
    cv::Mat alpha = cv::Mat::zeros(5, 5, CV_32F);
    alpha.at<float>(0, 0) = 1.0f;
    cv::Mat fg(5, 5, CV_32FC3, cv::Scalar(0, 0, 0));
    fg.at<cv::Vec3f>(0, 0) = cv::Vec3f(0.5f, 0.5f, 0.5f);
    cv::Mat out = extend_foreground(fg, alpha, 2);
    // A count of one shows that the distances came from the device, in a single transform.
    EXPECT_EQ(dev->transforms.load(), 1);
    EXPECT_EQ(out.at<cv::Vec3f>(1, 1), cv::Vec3f(0.5f, 0.5f, 0.5f));  // sqrt(2)
    EXPECT_EQ(out.at<cv::Vec3f>(0, 2), cv::Vec3f(0.5f, 0.5f, 0.5f));  // exactly 2
    EXPECT_EQ(out.at<cv::Vec3f>(1, 2), cv::Vec3f(0, 0, 0));            // sqrt(5)
}

TEST(ExtendForeground, MismatchedShapesFail) {
    Strip s;
    EXPECT_THROW(extend_foreground(s.fg, cv::Mat::zeros(2, 5, CV_32F), 2), ValueError);
    // The matte fits the picture here, so the error has to come from the lookup, whose planes are
    // one column short.
    NearestLookup wrong{cv::Mat::zeros(1, 4, CV_32S), cv::Mat::zeros(1, 4, CV_32S), cv::Mat::zeros(1, 4, CV_32F)};
    EXPECT_THROW(extend_foreground(s.fg, s.alpha, 2, {.nearest = wrong}), ValueError);
}

}  // namespace foreground_extension_test
}  // namespace tsy::bordergrow
