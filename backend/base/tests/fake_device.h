#pragma once
// A device array module for tests: it runs the host code on wrapped host arrays under a
// name of its own, so that every device branch runs on a machine without a GPU, and
// arrays of the device cannot be mistaken for host arrays (they are a type of their own,
// and asnumpy refuses an array that another device made). Its exact Euclidean distance
// transform is a brute-force search. Install it for a scope with ScopedDevice:
//
//     auto dev = std::make_shared<tsy::testing::FakeDevice>();
//     tsy::edge_extend_gpu::ScopedDevice scope(dev);
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/despill_gpu.h"
#include "backend/base/gpu/edge_extend_gpu.h"

namespace tsy::testing {

class FakeDevice : public edge_extend_gpu::EdgeDevice,
                   public despill_gpu::ArrayToolsSource,
                   public std::enable_shared_from_this<FakeDevice> {
public:
    // A device array: a private host copy tagged with the device that made it.
    class Array : public edge_extend_gpu::DeviceArray {
    public:
        Array(const FakeDevice* owner, cv::Mat data) : owner_(owner), data_(std::move(data)) {}
        const FakeDevice* owner() const { return owner_; }
        const cv::Mat& data() const { return data_; }

    private:
        const FakeDevice* owner_;
        cv::Mat data_;
    };

    std::atomic<int> uploads{0};
    std::atomic<int> downloads{0};
    std::atomic<int> transforms{0};

    std::string name() const override { return "fakegpu"; }

    edge_extend_gpu::DeviceArrayPtr asarray(const cv::Mat& host) override {
        ++uploads;
        return std::make_shared<Array>(this, host.clone());
    }

    cv::Mat asnumpy(const edge_extend_gpu::DeviceArray& array) override {
        ++downloads;
        return own(array).data().clone();
    }

    // The host array inside a device array of this device (TypeError for any other).
    const Array& own(const edge_extend_gpu::DeviceArray& array) const {
        const auto* a = dynamic_cast<const Array*>(&array);
        if (!a || a->owner() != this) throw TypeError("fakegpu: not an array of this device");
        return *a;
    }

    edge_extend_gpu::DeviceArrayPtr wrap(cv::Mat host) const {
        return std::make_shared<Array>(this, std::move(host));
    }

    despill_gpu::ArrayTools array_tools() override {
        return despill_gpu::ArrayTools{std::make_shared<Image>(shared_from_this())};
    }

private:
    class Image : public despill_gpu::DeviceImage {
    public:
        explicit Image(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}

        despill_gpu::EdtResult distance_transform_edt(const edge_extend_gpu::DeviceArray& input,
                                                      const despill_gpu::EdtOptions& options) override {
            ++dev_->transforms;
            const cv::Mat& in = dev_->own(input).data();
            if (in.dims != 2 || in.channels() != 1)
                throw ValueError("fakegpu: distance_transform_edt takes a two-dimensional array");
            cv::Mat nonzero;
            cv::compare(in, 0, nonzero, cv::CMP_NE);
            std::vector<cv::Point> zeros;
            for (int y = 0; y < in.rows; ++y)
                for (int x = 0; x < in.cols; ++x)
                    if (!nonzero.at<uchar>(y, x)) zeros.emplace_back(x, y);
            cv::Mat dist(in.size(), CV_64F), rows(in.size(), CV_32S), cols(in.size(), CV_32S);
            for (int y = 0; y < in.rows; ++y) {
                for (int x = 0; x < in.cols; ++x) {
                    double best = std::numeric_limits<double>::infinity();
                    cv::Point at(x, y);
                    if (nonzero.at<uchar>(y, x)) {
                        for (const cv::Point& z : zeros) {
                            const double dy = y - z.y, dx = x - z.x;
                            const double d2 = dy * dy + dx * dx;
                            if (d2 < best) best = d2, at = z;
                        }
                    } else {
                        best = 0.0;
                    }
                    dist.at<double>(y, x) = std::sqrt(best);
                    rows.at<int>(y, x) = at.y;
                    cols.at<int>(y, x) = at.x;
                }
            }
            despill_gpu::EdtResult result;
            if (options.return_distances) {
                if (!options.float64_distances) dist.convertTo(dist, CV_32F);
                result.distances = dev_->wrap(dist);
            }
            if (options.return_indices) {
                result.index_rows = dev_->wrap(rows);
                result.index_cols = dev_->wrap(cols);
            }
            return result;
        }

    private:
        std::shared_ptr<FakeDevice> dev_;
    };
};

}  // namespace tsy::testing
