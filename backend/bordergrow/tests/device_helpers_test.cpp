// The soft ramp, level weight, bilinear read and signed volumes on device arrays: the
// answers stay on the device and equal the host path's.
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/colour_hull.h"
#include "backend/bordergrow/pyramid.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {
namespace device_helpers_test {

class DeviceHelpers : public ::testing::Test {
protected:
    // GoogleTest builds the fixture anew for each test, so no arrays or counters carry over from
    // one to the next.
    std::shared_ptr<testing::FakeDevice> dev = std::make_shared<testing::FakeDevice>();

    // The host array behind a device answer; fails unless the answer is a device array.
    cv::Mat host(const edge_extend_gpu::DeviceArrayPtr& a) {
        // The cast catches an answer that came back as another kind of array; comparing values
        // alone would not notice it.
        EXPECT_NE(dynamic_cast<testing::FakeDevice::Array*>(a.get()), nullptr);
        return dev->asnumpy(*a);
    }
};

TEST_F(DeviceHelpers, SmoothstepAndLevelWeight) {
    const double rw = detail::REACH_WEIGHT;
    // Covers points below 0, above 1 and on both ends, then two placed relative to REACH_WEIGHT,
    // so that the level weight is also sampled at that limit and at 0.625 of it.
    cv::Mat x = (cv::Mat_<float>(1, 9) << -0.5f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 2.0f,
                 static_cast<float>(0.625 * rw), static_cast<float>(rw));
    cv::Mat f64;
    x.convertTo(f64, CV_64F);
    // Run in float and in double, because the answer must keep the depth of its input.
    for (const cv::Mat& in : {x, f64}) {
        cv::Mat s = host(smoothstep(dev->asarray(in), *dev));
        EXPECT_EQ(s.type(), in.type());
        // The tolerance is zero here and below: the device must do the same arithmetic as the
        // host, not just come close.
        EXPECT_EQ(cv::norm(s, smoothstep(in), cv::NORM_INF), 0.0);
        cv::Mat w = host(_level_weight(dev->asarray(in), *dev));
        EXPECT_EQ(w.type(), in.type());
        EXPECT_EQ(cv::norm(w, _level_weight(in), cv::NORM_INF), 0.0);
    }
}

TEST_F(DeviceHelpers, BilinearAtOnPlanesAndColours) {
    cv::Mat plane(4, 5, CV_32F);
    cv::randu(plane, 0.0, 1.0);
    std::vector<cv::Mat> planes{plane, plane * 2, plane * 3};
    cv::Mat colour;
    cv::merge(planes, colour);
    // Read in pairs with fx: (0.5, 0.5) lies between four pixels, (1, 1) on a pixel, and (-3, 7)
    // and (9, -1) outside the 4 by 5 image, where both paths must treat the border alike.
    const cv::Mat fy = (cv::Mat_<float>(1, 6) << 0.5f, -3.0f, 1.0f, 0.0f, 2.7f, 9.0f);
    const cv::Mat fx = (cv::Mat_<float>(1, 6) << 0.5f, 7.0f, 1.0f, 0.25f, 3.3f, -1.0f);
    // The same points are read from one channel and from three, which must keep their channel
    // count.
    for (const cv::Mat& img : {plane, colour}) {
        cv::Mat on_device = host(_bilinear_at(dev->asarray(img), dev->asarray(fy), dev->asarray(fx), *dev));
        cv::Mat on_host = _bilinear_at(img, fy, fx);
        ASSERT_EQ(on_device.size(), on_host.size());
        EXPECT_EQ(on_device.type(), on_host.type());
        EXPECT_EQ(cv::norm(on_device, on_host, cv::NORM_INF), 0.0);
    }
}

TEST_F(DeviceHelpers, VolMatchesTheHost) {
    // Each row holds one vector of three components, so the call answers five volumes; the range
    // from -1 to 1 mixes their signs.
    cv::Mat u(5, 3, CV_32F), v(5, 3, CV_32F), w(5, 3, CV_32F);
    cv::randu(u, -1.0, 1.0);
    cv::randu(v, -1.0, 1.0);
    cv::randu(w, -1.0, 1.0);
    cv::Mat on_device = host(vol(dev->asarray(u), dev->asarray(v), dev->asarray(w), *dev));
    EXPECT_EQ(cv::norm(on_device, vol(u, v, w), cv::NORM_INF), 0.0);
}

}  // namespace device_helpers_test
}  // namespace tsy::bordergrow
