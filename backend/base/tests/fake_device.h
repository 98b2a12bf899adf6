/*
 * Stands in for a GPU array library by computing with OpenCV matrices. Host data enters through
 * asarray and leaves through asnumpy; in between, each operation unwraps its inputs with own,
 * works on a fresh buffer and wraps the result, so inputs are never modified. array_tools hands
 * out an Image that runs the distance transform on the same arrays. Atomic counters let a test see
 * how many transfers and transforms took place.
 */
#pragma once
// A device array module for tests: it runs the host code on wrapped host arrays under a
// name of its own, so that every device branch runs on a machine without a GPU, and
// arrays of the device cannot be mistaken for host arrays (they are a type of their own,
// and asnumpy refuses an array that another device made). Its exact Euclidean distance
// transform is a brute-force search. Install it for a scope with ScopedDevice:
//
//     auto dev = std::make_shared<tsy::testing::FakeDevice>();
//     tsy::edge_extend_gpu::ScopedDevice scope(dev);
#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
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

// Has to be owned by a shared_ptr, because array_tools calls shared_from_this, which throws
// std::bad_weak_ptr otherwise.
class FakeDevice : public edge_extend_gpu::EdgeDevice,
                   public despill_gpu::ArrayToolsSource,
                   public std::enable_shared_from_this<FakeDevice> {
public:
    // A device array: a private host copy tagged with the device that made it.
    class Array : public edge_extend_gpu::DeviceArray {
    public:
        // Copying a cv::Mat shares its pixels, so whoever builds an Array must pass a buffer
        // nobody else writes to.
        Array(const FakeDevice* owner, cv::Mat data) : owner_(owner), data_(std::move(data)) {}
        const FakeDevice* owner() const { return owner_; }
        const cv::Mat& data() const { return data_; }

    private:
        // Serves as an identity tag that own compares; it does not keep the device alive.
        const FakeDevice* owner_;
        cv::Mat data_;
    };

    // Only asarray and asnumpy count as transfers. Results made on the device go through wrap and
    // leave both numbers alone, so a test can tell whether work stayed on the device.
    std::atomic<int> uploads{0};
    std::atomic<int> downloads{0};
    std::atomic<int> transforms{0};

    std::string name() const override { return "fakegpu"; }

    edge_extend_gpu::DeviceArrayPtr asarray(const cv::Mat& host) override {
        ++uploads;
        // The clone cuts the tie to the host: later writes to the caller's matrix do not show in
        // the device array.
        return std::make_shared<Array>(this, host.clone());
    }

    cv::Mat asnumpy(const edge_extend_gpu::DeviceArray& array) override {
        // Counted before the ownership check, so a refused array still raises the number.
        ++downloads;
        return own(array).data().clone();
    }

    // The host array inside a device array of this device (TypeError for any other).
    const Array& own(const edge_extend_gpu::DeviceArray& array) const {
        // Two checks in one: the cast fails for arrays of another class, and the owner differs for
        // arrays of another FakeDevice.
        const auto* a = dynamic_cast<const Array*>(&array);
        if (!a || a->owner() != this) throw TypeError("fakegpu: not an array of this device");
        return *a;
    }

    // Takes the matrix without cloning it, so callers hand over a fresh buffer.
    edge_extend_gpu::DeviceArrayPtr wrap(cv::Mat host) const {
        return std::make_shared<Array>(this, std::move(host));
    }

    edge_extend_gpu::ArrayInfo info(const edge_extend_gpu::DeviceArray& a) override {
        const cv::Mat& m = own(a).data();
        // The depth is the element type without the channel count, for instance CV_32F for a
        // CV_32FC3 image.
        return {m.depth(), m.rows, m.cols, m.channels()};
    }

    edge_extend_gpu::DeviceArrayPtr arith(const edge_extend_gpu::DeviceArray& a, edge_extend_gpu::Arith op,
                                          const edge_extend_gpu::DeviceArray& b) override {
        const cv::Mat& x = own(a).data();
        const cv::Mat& y = own(b).data();
        // The loop below reads both operands through one pointer type, so mixed types would be
        // misread.
        if (x.depth() != y.depth()) throw TypeError("fakegpu: arith of two element types");
        // Besides equal shapes, the second operand may be a single column with one value per row.
        // That value is applied across the whole row: with x of 5x3 and y of 5x1, row 2 uses y's
        // row 2 three times. The first operand is never stretched.
        const bool spans = y.rows == x.rows && y.cols == 1 && y.channels() == 1;
        if (!(y.size() == x.size() && y.channels() == x.channels()) && !spans)
            throw ValueError("fakegpu: arith of arrays that do not broadcast");
        // The copy holds the first operand and is overwritten with the result element by element.
        cv::Mat out = x.clone();
        // Counts single values, not pixels, so channels are handled like further columns.
        const int width = x.cols * x.channels();
        each_depth(out, [&](auto* p, int r) {
            using T = std::remove_pointer_t<decltype(p)>;
            const T* q = y.ptr<T>(r);
            for (int c = 0; c < width; ++c) p[c] = apply(op, p[c], q[spans ? 0 : c]);
        });
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr arith_scalar(const edge_extend_gpu::DeviceArray& a, edge_extend_gpu::Arith op,
                                                 double s, bool scalar_first) override {
        cv::Mat out = own(a).data().clone();
        const int width = out.cols * out.channels();
        each_depth(out, [&](auto* p, int) {
            using T = std::remove_pointer_t<decltype(p)>;
            // The scalar takes the array's element type first, so 0.7 added to an int32 array adds
            // 0.
            const T v = static_cast<T>(s);
            // The order matters for sub and div: with s = 1 and an element of 0.25, scalar_first
            // gives 0.75 and otherwise -0.75.
            for (int c = 0; c < width; ++c) p[c] = scalar_first ? apply(op, v, p[c]) : apply(op, p[c], v);
        });
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr clip(const edge_extend_gpu::DeviceArray& a, double lo, double hi) override {
        cv::Mat out = own(a).data().clone();
        const int width = out.cols * out.channels();
        each_depth(out, [&](auto* p, int) {
            using T = std::remove_pointer_t<decltype(p)>;
            // A NaN is unequal to itself, so the test passes it through unchanged. std::clamp
            // needs lo to be no greater than hi.
            for (int c = 0; c < width; ++c)
                if (!(p[c] != p[c])) p[c] = std::clamp(p[c], static_cast<T>(lo), static_cast<T>(hi));
        });
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr floor(const edge_extend_gpu::DeviceArray& a) override {
        cv::Mat out = own(a).data().clone();
        const int width = out.cols * out.channels();
        each_depth(out, [&](auto* p, int) {
            using T = std::remove_pointer_t<decltype(p)>;
            // Rounds towards minus infinity, so -0.5 becomes -1; int32 values come back unchanged.
            for (int c = 0; c < width; ++c) p[c] = static_cast<T>(std::floor(p[c]));
        });
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr astype(const edge_extend_gpu::DeviceArray& a, int depth) override {
        cv::Mat out;
        const cv::Mat& m = own(a).data();
        // convertTo rounds to the nearest integer and saturates when it goes from float to int, so
        // 2.7 becomes 3; apply floor first where 2 is wanted. The channel count is kept.
        m.convertTo(out, CV_MAKETYPE(depth, m.channels()));
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr take(const edge_extend_gpu::DeviceArray& img, const edge_extend_gpu::DeviceArray& rows,
                                         const edge_extend_gpu::DeviceArray& cols) override {
        const cv::Mat& m = own(img).data();
        // Both position arrays are flattened to one row, so they pair up by order whatever their
        // shape.
        const cv::Mat ys = own(rows).data().reshape(1, 1);
        const cv::Mat xs = own(cols).data().reshape(1, 1);
        if (ys.type() != CV_32S || xs.type() != CV_32S || ys.total() != xs.total())
            throw TypeError("fakegpu: take needs int32 positions of one count");
        const int n = static_cast<int>(ys.total());
        const size_t elem = m.elemSize();
        // Each picked pixel becomes a row of single-channel values: 4 positions in a three-channel
        // image give a 4x3 array. One pixel's elemSize bytes fill exactly one such row.
        cv::Mat out(n, m.channels(), m.depth());
        for (int i = 0; i < n; ++i) {
            const int y = ys.at<int>(0, i), x = xs.at<int>(0, i);
            // Checked before the copy, since memcpy would read whatever lies outside the image.
            // Negative positions are refused, not counted from the end.
            if (y < 0 || y >= m.rows || x < 0 || x >= m.cols) throw IndexError("fakegpu: take outside the image");
            std::memcpy(out.ptr(i), m.ptr(y, x), elem);
        }
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr column(const edge_extend_gpu::DeviceArray& a, int k) override {
        const cv::Mat& m = own(a).data();
        // Works on single-channel arrays such as take returns, where column k holds channel k of
        // the picked pixels.
        if (m.channels() != 1 || k < 0 || k >= m.cols) throw IndexError("fakegpu: no such column");
        // col only gives a view into the source; the clone makes the result independent of it and
        // contiguous.
        return wrap(m.col(k).clone());
    }

    edge_extend_gpu::DeviceArrayPtr reshape(const edge_extend_gpu::DeviceArray& a, int rows) override {
        const cv::Mat& m = own(a).data();
        // The result has one channel and its column count follows from the size: 6x1 reshaped to 2
        // rows is 2x3. OpenCV throws if the values do not divide evenly.
        return wrap(m.clone().reshape(1, rows));
    }

    despill_gpu::ArrayTools array_tools() override {
        // The Image gets a shared pointer to this device, so the tools stay usable after the
        // caller drops its own.
        return despill_gpu::ArrayTools{std::make_shared<Image>(shared_from_this())};
    }

private:
    template <class T>
    static T apply(edge_extend_gpu::Arith op, T a, T b) {
        // For int32, div is C++ integer division and drops the fraction. The return after the
        // switch is reached only by a value outside the six listed.
        switch (op) {
            case edge_extend_gpu::Arith::add: return a + b;
            case edge_extend_gpu::Arith::sub: return a - b;
            case edge_extend_gpu::Arith::mul: return a * b;
            case edge_extend_gpu::Arith::div: return a / b;
            case edge_extend_gpu::Arith::min: return std::min(a, b);
            case edge_extend_gpu::Arith::max: return std::max(a, b);
        }
        return a;
    }

    // Runs `row(p, r)` with a typed pointer to every row of `m` (float32, float64, int32).
    template <class F>
    static void each_depth(cv::Mat& m, F row) {
        // The pointer is fetched anew for each row, so the matrix need not be contiguous. With no
        // rows nothing runs, and an unsupported type is not reported either.
        for (int r = 0; r < m.rows; ++r) {
            switch (m.depth()) {
                case CV_32F: row(m.ptr<float>(r), r); break;
                case CV_64F: row(m.ptr<double>(r), r); break;
                case CV_32S: row(m.ptr<int>(r), r); break;
                default: throw TypeError("fakegpu: unsupported element type");
            }
        }
    }

    class Image : public despill_gpu::DeviceImage {
    public:
        explicit Image(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}

        despill_gpu::EdtResult distance_transform_edt(const edge_extend_gpu::DeviceArray& input,
                                                      const despill_gpu::EdtOptions& options) override {
            // Counted before the input is checked, so a rejected array still counts as a
            // transform.
            ++dev_->transforms;
            const cv::Mat& in = dev_->own(input).data();
            if (in.dims != 2 || in.channels() != 1)
                throw ValueError("fakegpu: distance_transform_edt takes a two-dimensional array");
            cv::Mat nonzero;
            // The mask is 255 where the input is not zero; a NaN counts as not zero.
            cv::compare(in, 0, nonzero, cv::CMP_NE);
            // Gathered row by row from the top left, an order that decides ties below.
            std::vector<cv::Point> zeros;
            for (int y = 0; y < in.rows; ++y)
                for (int x = 0; x < in.cols; ++x)
                    if (!nonzero.at<uchar>(y, x)) zeros.emplace_back(x, y);
            cv::Mat dist(in.size(), CV_64F), rows(in.size(), CV_32S), cols(in.size(), CV_32S);
            for (int y = 0; y < in.rows; ++y) {
                for (int x = 0; x < in.cols; ++x) {
                    // A zero pixel is at distance 0 from itself. The row {0, 1, 1} gives distances
                    // 0, 1, 2 and column index 0 throughout. If the image has no zero at all, the
                    // distance stays infinite and the index is the pixel's own position.
                    double best = std::numeric_limits<double>::infinity();
                    cv::Point at(x, y);
                    if (nonzero.at<uchar>(y, x)) {
                        for (const cv::Point& z : zeros) {
                            const double dy = y - z.y, dx = x - z.x;
                            const double d2 = dy * dy + dx * dx;
                            // Squared distances order the same way as true ones, so the root is
                            // taken once at the end. The strict comparison keeps the first of
                            // equals: in {0, 1, 0} the middle pixel points to column 0.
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
                // The search runs in double and is narrowed to float32 only here, unless the
                // caller asked for float64.
                if (!options.float64_distances) dist.convertTo(dist, CV_32F);
                result.distances = dev_->wrap(dist);
            }
            // Outputs that were not requested keep the default value they have in EdtResult.
            if (options.return_indices) {
                result.index_rows = dev_->wrap(rows);
                result.index_cols = dev_->wrap(cols);
            }
            return result;
        }

    private:
        // Keeps the device alive for as long as the Image. The device holds no pointer back, so
        // the two form no cycle.
        std::shared_ptr<FakeDevice> dev_;
    };
};

}  // namespace tsy::testing
