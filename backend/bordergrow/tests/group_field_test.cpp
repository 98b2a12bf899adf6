// The group colour field, its host blur, and the body colour fields on the host and the
// device, against the reference.
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/group_field.h"
#include "backend/bordergrow/pyramid.h"
#include "backend/bordergrow/reference/reference.h"

namespace tsy::bordergrow {
namespace group_field_test {

using edge_extend_gpu::ScopedDevice;

// Only the halving and the blur are set here. The sampler, coordinates and accumulator stay at
// their defaults until a test replaces them.
GroupFieldOptions host_ops() { return {.halve = _host_halve, .blur = _host_blur}; }

// The true flag makes OpenCV copy the numbers. Without it the matrix would point into v, which
// dies on return. The result is an int column with one row per point.
cv::Mat points(std::vector<int> v) { return cv::Mat(v, true); }

// A colour image of smooth gradients.
cv::Mat gradient(int h, int w) {
    cv::Mat img(h, w, CV_32FC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at<cv::Vec3f>(y, x) = cv::Vec3f(0.1f + 0.8f * x / w, 0.2f + 0.6f * y / h, 0.5f);
    return img;
}

// With no levels to average over, the answer for each point is the plain mean colour under the
// mask, however near or far the point lies. A negative level count must behave like zero.
TEST(GroupField, NoLevelsGiveTheGroupMean) {
    const cv::Mat src = gradient(16, 16);
    cv::Mat mask = cv::Mat::zeros(16, 16, CV_8U);
    mask(cv::Rect(2, 2, 4, 4)).setTo(1);
    const cv::Scalar mean = cv::mean(src, mask);
    for (const int levels : {0, -2}) {
        const cv::Mat f = _group_field(src, mask, 2.0, points({1, 15}), points({1, 15}), levels, host_ops());
        // cv::Size is width by height, so this asks for two rows, one per point, and three
        // columns, one per channel.
        ASSERT_EQ(f.size(), cv::Size(3, 2));
        for (int i = 0; i < 2; ++i)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(f.at<float>(i, c), mean[c], 1e-6);
    }
    // An empty mask leaves no pixels to take a mean of, so it is refused even though the options
    // are complete.
    EXPECT_THROW(_group_field(src, cv::Mat::zeros(16, 16, CV_8U), 2.0, points({1}), points({1}), 6, host_ops()),
                 ValueError);
    // Here the mask is good and only the options are empty, so the error can come from nothing but
    // the absent halving and blur.
    EXPECT_THROW(_group_field(src, mask, 2.0, points({1}), points({1}), 6, {}), ValueError);
}

TEST(GroupField, DeepPointIsTheLevelZeroAverage) {
    const cv::Mat src = gradient(40, 40);
    cv::Mat mask = cv::Mat::zeros(40, 40, CV_8U);
    mask(cv::Rect(5, 5, 30, 30)).setTo(1);
    // The pairs are (20, 20), in the middle of the square, and (8, 30), three rows and four
    // columns in from its edges.
    const cv::Mat ys = points({20, 8}), xs = points({20, 30});
    const cv::Mat f = _group_field(src, mask, 2.0, ys, xs, 6, host_ops());
    cv::Mat m, s;
    mask.convertTo(m, CV_32F);
    cv::Mat m3;
    // Mat::mul needs both sides to have the same type, so the one-channel mask is repeated three
    // times before it blanks the colours outside the group.
    cv::merge(std::vector<cv::Mat>{m, m, m}, m3);
    s = src.mul(m3);
    cv::Mat fy, fx;
    ys.convertTo(fy, CV_64F);
    xs.convertTo(fx, CV_64F);
    // The expected colour is built by hand: blurred mask as weight, blurred masked colour as sum,
    // both sampled at the points, then divided.
    const cv::Mat d = _bilinear_at(_host_blur(m, 2.0), fy, fx);
    const cv::Mat n = _bilinear_at(_host_blur(s, 2.0), fy, fx);
    for (int i = 0; i < 2; ++i) {
        // This guards the premise of the test. Below this weight, level zero alone would not
        // decide the answer and the equality that follows would mean nothing.
        ASSERT_GE(d.at<float>(i), detail::REACH_WEIGHT);
        // The comparison is exact, so the field must do the same float division and add no share
        // from coarser levels.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(f.at<float>(i, c), n.at<float>(i, c) / d.at<float>(i)) << i;
    }
    // The host road of body_colour_fields gives the same within rounding.
    const cv::Mat fast = detail::fast_group_field(src, mask, 2.0, ys, xs, 6, {});
    EXPECT_LT(cv::norm(fast, f, cv::NORM_INF), 1e-6);
}

TEST(GroupField, PositionsFollowTheTrueSizeRatio) {
    // An odd size is needed: 5 x 7 shrinks to 2 x 3, so the ratios are 2/5 and 3/7 instead of one
    // half.
    const cv::Mat src = gradient(5, 7);
    const cv::Mat mask = cv::Mat::ones(5, 7, CV_8U);
    std::vector<std::pair<double, double>> seen;
    GroupFieldOptions ops = host_ops();
    ops.sample = [&](const cv::Mat& img, const cv::Mat& fy, const cv::Mat& fx) {
        // The sampler sees the weight image and the colour image. Recording only the one-channel
        // one gives a single entry per level.
        if (img.channels() == 1) seen.emplace_back(fy.at<double>(0), fx.at<double>(0));
        return _bilinear_at(img, fy, fx);
    };
    _group_field(src, mask, 1.0, points({3}), points({4}), 2, ops);
    ASSERT_EQ(seen.size(), 2u);
    // Pixel centres are scaled, then shifted back: 3.5 * 2 / 5 - 0.5 = 0.9. A plain halving would
    // give 1.25 and sample the wrong place.
    EXPECT_DOUBLE_EQ(seen[1].first, 3.5 * 2.0 / 5.0 - 0.5);
    EXPECT_DOUBLE_EQ(seen[1].second, 4.5 * 3.0 / 7.0 - 0.5);
    // Given coordinates replace the carried positions; accumulate replaces the weighting.
    ops.coordinates = HostLevelCoordinates{{points({0}), points({0})}, {points({1}), points({2})}};
    seen.clear();
    int calls = 0;
    ops.accumulate = [&](const cv::Mat& d, const cv::Mat& n, cv::Mat& acc, cv::Mat& rest) {
        ++calls;
        EXPECT_EQ(d.rows, 1);
        EXPECT_EQ(n.cols, 3);
        acc.setTo(cv::Scalar(7.0));
        rest.setTo(cv::Scalar(0.0));
    };
    const cv::Mat f = _group_field(src, mask, 1.0, points({3}), points({4}), 2, ops);
    // The second level is still visited although the first call already set the rest to zero.
    EXPECT_EQ(calls, 2);
    // The coordinates were given as ints but the sampler reads doubles, so this covers the
    // conversion as well as the choice of level.
    EXPECT_EQ(seen[1], std::make_pair(1.0, 2.0));
    EXPECT_EQ(f.at<float>(0, 1), 7.0f);
}

// Cases of body_colour_fields run on the host and on the fake device.
class BodyFields : public ::testing::TestWithParam<bool> {
protected:
    // With a false parameter dev stays null and the scope is opened on null, which is the host
    // case. Because scope is declared after dev, it is destroyed first.
    void SetUp() override {
        if (GetParam()) dev = std::make_shared<testing::FakeDevice>();
        scope = std::make_unique<ScopedDevice>(dev);
    }
    // Brings both kinds of answer to one host matrix, so the test bodies need not know where the
    // work ran.
    cv::Mat run(const cv::Mat& fg, const std::vector<cv::Mat>& masks, double sigma, const cv::Mat& band,
                const BodyColourFieldsOptions& o = {}) {
        BodyColourFields f = body_colour_fields(fg, masks, sigma, band, o);
        if (f.device) return dev->asnumpy(*f.device);
        return f.host;
    }
    std::shared_ptr<testing::FakeDevice> dev;
    std::unique_ptr<ScopedDevice> scope;
};

TEST_P(BodyFields, ShapesOfNoGroupsAndNoPoints) {
    const cv::Mat fg = gradient(20, 40);
    const cv::Mat mask = cv::Mat::ones(20, 40, CV_8U);
    cv::Mat band = cv::Mat::zeros(20, 40, CV_8U);
    band.row(3).setTo(1);
    const cv::Mat none = run(fg, {}, 2.0, band);
    // Rows count groups and columns count band pixels, so either can be zero without the other
    // being lost.
    EXPECT_EQ(none.rows, 0);
    const cv::Mat empty = run(fg, {mask, mask}, 2.0, cv::Mat::zeros(20, 40, CV_8U));
    EXPECT_EQ(empty.rows, 2);
    EXPECT_EQ(empty.cols, 0);
    const cv::Mat full = run(fg, {mask}, 2.0, band);
    EXPECT_EQ(full.size(), cv::Size(40, 1));
    EXPECT_EQ(full.type(), CV_32FC3);
    // A group without pixels has no mean: refused rather than answered with NaN.
    EXPECT_THROW(run(fg, {mask, cv::Mat::zeros(20, 40, CV_8U)}, 2.0, band), ValueError);
}

TEST_P(BodyFields, WholeFrameGroupOfOneColourIsThatColour) {
    cv::Mat fg(20, 40, CV_32FC4, cv::Scalar(0.25, 0.5, 0.75, 9.0));  // the fourth channel is ignored
    const cv::Mat mask = cv::Mat::ones(20, 40, CV_8U);
    const cv::Mat band = cv::Mat::ones(20, 40, CV_8U);
    // For one colour the blurred sum is that colour times the blurred weight, so the ratio gives
    // the colour back even beside the frame edge.
    const cv::Mat f = run(fg, {mask}, 3.0, band);
    ASSERT_EQ(f.cols, 800);
    for (int i = 0; i < f.cols; ++i) {
        const cv::Vec3f v = f.at<cv::Vec3f>(0, i);
        ASSERT_NEAR(v[0], 0.25f, 1e-6);
        ASSERT_NEAR(v[1], 0.5f, 1e-6);
        ASSERT_NEAR(v[2], 0.75f, 1e-6);
    }
}

TEST_P(BodyFields, FarPointsTakeTheMeanAndRowsFollowTheMasks) {
    const cv::Mat fg = gradient(64, 64);
    // The clone matters: a plain Mat assignment shares pixels, and marking the left group would
    // also mark the right one.
    cv::Mat left = cv::Mat::zeros(64, 64, CV_8U), right = left.clone();
    left(cv::Rect(0, 0, 3, 3)).setTo(1);
    right(cv::Rect(50, 20, 10, 30)).setTo(1);
    cv::Mat band = cv::Mat::zeros(64, 64, CV_8U);
    band.at<uchar>(63, 63) = band.at<uchar>(30, 45) = band.at<uchar>(1, 1) = 1;
    const cv::Mat f = run(fg, {left, right}, 0.5, band);
    // Row-major band order: (1, 1), (30, 45), (63, 63). The 3 x 3 corner group is out of
    // reach of (63, 63) on every level at this radius.
    const cv::Scalar mean = cv::mean(fg, left);
    const cv::Vec3f far = f.at<cv::Vec3f>(0, 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(far[c], mean[c], 1e-5);
    const cv::Mat ref = reference::body_colour_fields(fg, {left, right}, 0.5, band);
    // Comparing the whole matrix also covers the second group and the points within reach, which
    // the mean check leaves out.
    EXPECT_LT(cv::norm(f, ref, cv::NORM_INF), 1e-5);
}

TEST_P(BodyFields, CancelSevenTimesAGroupAndStopAtTheThird) {
    const cv::Mat fg = gradient(24, 24);
    const cv::Mat mask = cv::Mat::ones(24, 24, CV_8U);
    cv::Mat band = cv::Mat::zeros(24, 24, CV_8U);
    band.col(5).setTo(1);
    int calls = 0;
    // Two groups at seven checks each give 14.
    run(fg, {mask, mask}, 1.0, band, {.check_cancel = [&] { ++calls; }});
    EXPECT_EQ(calls, 14);
    calls = 0;
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };
    // The first call of the third group is call 15.
    EXPECT_THROW(run(fg, {mask, mask, mask}, 1.0, band, {.check_cancel = [&] {
                         // The exception must come out as its own type, so a caller can tell its
                         // cancellation from other failures.
                         if (++calls == 15) throw Stop();
                     }}),
                 Stop);
}

TEST_P(BodyFields, OnDeviceKeepsTheAnswerThere) {
    const cv::Mat fg = gradient(20, 20);
    const cv::Mat mask = cv::Mat::ones(20, 20, CV_8U);
    const BodyColourFields f = body_colour_fields(fg, {mask}, 2.0, mask, {.on_device = true});
    // Asking to stay on the device has an effect only when there is one. On the host the same
    // request fills host and leaves device null.
    EXPECT_EQ(f.device != nullptr, GetParam());
    EXPECT_EQ(f.host.empty(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(HostAndDevice, BodyFields, ::testing::Values(false, true));

}  // namespace group_field_test
}  // namespace tsy::bordergrow
