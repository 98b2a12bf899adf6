// The Edge Fix device slot, the despill GPU back end and the test device.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_gpu.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"

namespace tsy {
namespace edge_device_test {

using edge_extend_gpu::ScopedDevice;

// A device array module without array tools: the fake device's arrays, nothing more.
class BareDevice : public edge_extend_gpu::EdgeDevice {
public:
    using Ptr = edge_extend_gpu::DeviceArrayPtr;
    using Array = edge_extend_gpu::DeviceArray;
    std::string name() const override { return "bare"; }
    // The arrays made here belong to the inner device, and the other methods hand them back to
    // that same one. This matters because a FakeDevice refuses arrays of another device.
    Ptr asarray(const cv::Mat& m) override { return inner_->asarray(m); }
    cv::Mat asnumpy(const Array& a) override { return inner_->asnumpy(a); }
    edge_extend_gpu::ArrayInfo info(const Array& a) override { return inner_->info(a); }
    Ptr arith(const Array& a, edge_extend_gpu::Arith op, const Array& b) override { return inner_->arith(a, op, b); }
    Ptr arith_scalar(const Array& a, edge_extend_gpu::Arith op, double s, bool first) override {
        return inner_->arith_scalar(a, op, s, first);
    }
    Ptr clip(const Array& a, double lo, double hi) override { return inner_->clip(a, lo, hi); }
    Ptr floor(const Array& a) override { return inner_->floor(a); }
    Ptr astype(const Array& a, int depth) override { return inner_->astype(a, depth); }
    Ptr take(const Array& img, const Array& r, const Array& c) override { return inner_->take(img, r, c); }
    Ptr column(const Array& a, int k) override { return inner_->column(a, k); }
    Ptr reshape(const Array& a, int rows) override { return inner_->reshape(a, rows); }
    // --- Core grouping and group colour fields ---
    Ptr lab_from_linear(const Array& rgb) override { return inner_->lab_from_linear(rgb); }
    cv::Mat nearest_centre(const Array& lab, const cv::Mat& centres) override {
        return inner_->nearest_centre(lab, centres);
    }
    edge_extend_gpu::LevelCoordinates field_coordinates(const edge_extend_gpu::ArrayInfo& shape, const Array& r,
                                                        const Array& c, int levels) override {
        return inner_->field_coordinates(shape, r, c, levels);
    }
    Ptr group_field(const Array& src, const Array& mask, double sigma, const Array& r, const Array& c, int levels,
                    const std::function<void()>& check_cancel,
                    const edge_extend_gpu::LevelCoordinates& coordinates) override {
        return inner_->group_field(src, mask, sigma, r, c, levels, check_cancel, coordinates);
    }
    // --- Colour hull projection and the rebuild from the core ---
    Ptr hull_project(const Array& p, const Array& c) override { return inner_->hull_project(p, c); }
    Ptr gather_rows(const Array& a, const Array& mask) override { return inner_->gather_rows(a, mask); }
    Ptr scatter_rows(const Array& a, const Array& mask, const Array& rows) override {
        return inner_->scatter_rows(a, mask, rows);
    }

private:
    // Held as a member and not as a base, so a BareDevice offers the EdgeDevice methods but cannot
    // be cast to a FakeDevice. That is what lets the array_tools test see a module without tools.
    std::shared_ptr<testing::FakeDevice> inner_ = std::make_shared<testing::FakeDevice>();
};

TEST(EdgeDevice, NoneUnlessInstalledAndTheScopePutsThePreviousBack) {
    // Relies on no earlier test leaving a device installed, which the scopes ensure by putting the
    // previous one back when they end.
    EXPECT_EQ(edge_extend_gpu::device(), nullptr);
    auto dev = std::make_shared<testing::FakeDevice>();
    {
        // The inner block ends the scope before the last check, which then finds the slot empty
        // again.
        ScopedDevice scope(dev);
        EXPECT_EQ(edge_extend_gpu::device(), dev);
        EXPECT_NE(edge_extend_gpu::device()->name(), edge_extend_gpu::HOST_MODULE_NAME);
    }
    EXPECT_EQ(edge_extend_gpu::device(), nullptr);
}

// The conditions are added one at a time: no device, a device without CUDA, then both. Just the
// last makes the GPU available, so neither condition is enough by itself.
TEST(DespillGpu, AvailableOnlyWithADeviceAndCuda) {
    EXPECT_FALSE(despill_gpu::gpu_available());
    ScopedDevice scope(std::make_shared<testing::FakeDevice>());
    EXPECT_FALSE(despill_gpu::gpu_available());  // the CPU probe reports no CUDA
    // Stands in for the real probe until the end of the test, so the answer does not depend on the
    // hardware of the machine.
    device_probe::ScopedProbe probe(std::make_shared<device_probe::FakeProbe>());
    EXPECT_TRUE(despill_gpu::gpu_available());
}

TEST(DespillGpu, ArrayToolsNeedAModuleThatOffersThem) {
    // A null module and one without tools both throw TypeError, so a caller does not get an empty
    // set of tools back.
    EXPECT_THROW(despill_gpu::array_tools(nullptr), TypeError);
    EXPECT_THROW(despill_gpu::array_tools(std::make_shared<BareDevice>()), TypeError);
    auto dev = std::make_shared<testing::FakeDevice>();
    EXPECT_NE(despill_gpu::array_tools(dev).ndimage, nullptr);
}

TEST(FakeDevice, ArraysRoundTripAndStayWithTheirDevice) {
    auto a = std::make_shared<testing::FakeDevice>();
    auto b = std::make_shared<testing::FakeDevice>();
    cv::Mat host = (cv::Mat_<float>(2, 2) << 1, 2, 3, 4);
    auto on_a = a->asarray(host);
    EXPECT_EQ(cv::norm(a->asnumpy(*on_a), host, cv::NORM_INF), 0.0);
    // An array is tied to the device that made it, even when the other device is of the same
    // class; mixing them is an error and not a silent copy.
    EXPECT_THROW(b->asnumpy(*on_a), TypeError);
}

TEST(FakeDevice, ExactTransformNamesTheNearestZero) {
    auto dev = std::make_shared<testing::FakeDevice>();
    // The transform measures from each nonzero pixel to the nearest zero, so the two zeros set
    // below are the only targets.
    cv::Mat input = cv::Mat::ones(3, 4, CV_8U);
    input.at<uchar>(0, 0) = 0;
    input.at<uchar>(2, 2) = 0;
    auto tools = despill_gpu::array_tools(dev);
    // Asks for the position of the nearest zero as well as the distance, and for float distances,
    // which the type check below confirms.
    auto r = tools.ndimage->distance_transform_edt(
        *dev->asarray(input), despill_gpu::EdtOptions{.return_indices = true, .float64_distances = false});
    cv::Mat dist = dev->asnumpy(*r.distances);
    cv::Mat rows = dev->asnumpy(*r.index_rows);
    cv::Mat cols = dev->asnumpy(*r.index_cols);
    // An ASSERT, because reading with at<float> from a matrix of another type would give
    // meaningless numbers.
    ASSERT_EQ(dist.type(), CV_32F);
    EXPECT_FLOAT_EQ(dist.at<float>(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(dist.at<float>(1, 1), std::sqrt(2.0f));  // both zeros equally near
    EXPECT_EQ(rows.at<int>(1, 1), 0);                          // the first in row-major order
    EXPECT_EQ(cols.at<int>(1, 1), 0);
    // From (0, 3) the zero at (2, 2) is sqrt(2 * 2 + 1 * 1) = 2.24 away and the one at (0, 0) is 3
    // away, so the indices name (2, 2).
    EXPECT_FLOAT_EQ(dist.at<float>(0, 3), std::sqrt(5.0f));
    EXPECT_EQ(rows.at<int>(0, 3), 2);
    EXPECT_EQ(cols.at<int>(0, 3), 2);
    // Distances and indices come from one transform, counted once; other tests can use the counter
    // to see how often the device did this work.
    EXPECT_EQ(dev->transforms.load(), 1);
}

}  // namespace edge_device_test
}  // namespace tsy
