/*
 * Operations unwrap their arguments with own(), which throws for an array another device made,
 * compute on the cv::Mat inside, and tag device results with wrap(). Inputs are left unchanged,
 * because results are built in fresh or cloned matrices. Three atomic counters are the state that
 * calls share, so a test can see how often data crossed over or a distance transform ran. Grouped
 * colour fields take two steps: field_coordinates() maps positions to each pyramid level, then
 * group_field() reads its blurred levels at those coordinates, so both must halve sizes alike.
 * array_tools() hands out an Image that works through the same device.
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
#include <functional>
#include <type_traits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_gpu.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/rebuild/edge_hull.h"

namespace tsy::testing {

// Must be owned by a std::shared_ptr: array_tools() calls shared_from_this(), which throws
// std::bad_weak_ptr for a device on the stack.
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
        // An identity tag: own() compares the address and never follows it. The array does not
        // keep its device alive.
        const FakeDevice* owner_;
        cv::Mat data_;
    };

    // Counters go up before the arguments are checked, so a call that throws still counts.
    // downloads covers asnumpy() and nearest_centre(); wrap() touches none of them, so
    // intermediate results do not look like uploads.
    std::atomic<int> uploads{0};
    std::atomic<int> downloads{0};
    std::atomic<int> transforms{0};

    std::string name() const override { return "fakegpu"; }

    edge_extend_gpu::DeviceArrayPtr asarray(const cv::Mat& host) override {
        ++uploads;
        // Copying a cv::Mat shares its pixels, so without the clone a later write to the host
        // image would change the device array. The clone is also continuous, even when host is a
        // view of a larger image, and the reshapes in take() and field_coordinates() need that.
        return std::make_shared<Array>(this, host.clone());
    }

    cv::Mat asnumpy(const edge_extend_gpu::DeviceArray& array) override {
        ++downloads;
        return own(array).data().clone();
    }

    // The host array inside a device array of this device (TypeError for any other).
    const Array& own(const edge_extend_gpu::DeviceArray& array) const {
        // The cast gives null for an array class of another module. A second FakeDevice makes
        // arrays of this same class, so only the owner test tells those apart.
        const auto* a = dynamic_cast<const Array*>(&array);
        if (!a || a->owner() != this) throw TypeError("fakegpu: not an array of this device");
        return *a;
    }

    // Takes over the matrix without copying pixels, so the caller must not write through another
    // cv::Mat that shares them afterwards.
    edge_extend_gpu::DeviceArrayPtr wrap(cv::Mat host) const {
        return std::make_shared<Array>(this, std::move(host));
    }

    edge_extend_gpu::ArrayInfo info(const edge_extend_gpu::DeviceArray& a) override {
        const cv::Mat& m = own(a).data();
        return {m.depth(), m.rows, m.cols, m.channels()};
    }

    edge_extend_gpu::DeviceArrayPtr arith(const edge_extend_gpu::DeviceArray& a, edge_extend_gpu::Arith op,
                                          const edge_extend_gpu::DeviceArray& b) override {
        const cv::Mat& x = own(a).data();
        const cv::Mat& y = own(b).data();
        // Element types are not promoted. The loop below reads y through a pointer of x's type, so
        // a mismatch has to stop here.
        if (x.depth() != y.depth()) throw TypeError("fakegpu: arith of two element types");
        // Broadcasting goes one way: y may hold one value per row, used for all columns and
        // channels of that row in x. With x of 4 x 3 and y of 4 x 1, y's row 2 applies to all
        // three values of x's row 2; swapping the operands throws, since the result takes x's
        // shape.
        const bool spans = y.rows == x.rows && y.cols == 1 && y.channels() == 1;
        if (!(y.size() == x.size() && y.channels() == x.channels()) && !spans)
            throw ValueError("fakegpu: arith of arrays that do not broadcast");
        cv::Mat out = x.clone();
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
            // The scalar takes the array's element type before the operation, so on an int32 array
            // 2.7 acts as 2.
            const T v = static_cast<T>(s);
            // The order matters for sub and div: with s = 1 and an element of 0.25, scalar_first
            // gives 0.75 and the other order -0.75.
            for (int c = 0; c < width; ++c) p[c] = scalar_first ? apply(op, v, p[c]) : apply(op, p[c], v);
        });
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr clip(const edge_extend_gpu::DeviceArray& a, double lo, double hi) override {
        cv::Mat out = own(a).data().clone();
        const int width = out.cols * out.channels();
        each_depth(out, [&](auto* p, int) {
            using T = std::remove_pointer_t<decltype(p)>;
            // NaN is the one value unequal to itself, and it passes through unclipped. After
            // conversion to T, lo must not exceed hi, or std::clamp is undefined.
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
            // Rounds towards minus infinity, so -0.5 becomes -1, where a bare cast would give 0.
            // An int32 element goes through double and comes back exact.
            for (int c = 0; c < width; ++c) p[c] = static_cast<T>(std::floor(p[c]));
        });
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr astype(const edge_extend_gpu::DeviceArray& a, int depth) override {
        cv::Mat out;
        const cv::Mat& m = own(a).data();
        // OpenCV rounds to nearest and saturates when it converts floating point to an integer
        // type: 2.7 becomes 3.
        m.convertTo(out, CV_MAKETYPE(depth, m.channels()));
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr take(const edge_extend_gpu::DeviceArray& img, const edge_extend_gpu::DeviceArray& rows,
                                         const edge_extend_gpu::DeviceArray& cols) override {
        const cv::Mat& m = own(img).data();
        // Flattening to one row lets positions come as a row, a column or a grid; entry i of rows
        // pairs with entry i of cols.
        const cv::Mat ys = own(rows).data().reshape(1, 1);
        const cv::Mat xs = own(cols).data().reshape(1, 1);
        if (ys.type() != CV_32S || xs.type() != CV_32S || ys.total() != xs.total())
            throw TypeError("fakegpu: take needs int32 positions of one count");
        const int n = static_cast<int>(ys.total());
        const size_t elem = m.elemSize();
        // Channels become columns: each pixel taken from a three-channel float32 image fills one 1
        // x 3 row, and elemSize() is 12 bytes, exactly that row's length.
        cv::Mat out(n, m.channels(), m.depth());
        for (int i = 0; i < n; ++i) {
            const int y = ys.at<int>(0, i), x = xs.at<int>(0, i);
            // Negative positions are refused, not counted from the end. The check must precede the
            // memcpy, which has no bounds of its own.
            if (y < 0 || y >= m.rows || x < 0 || x >= m.cols) throw IndexError("fakegpu: take outside the image");
            std::memcpy(out.ptr(i), m.ptr(y, x), elem);
        }
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr column(const edge_extend_gpu::DeviceArray& a, int k) override {
        const cv::Mat& m = own(a).data();
        if (m.channels() != 1 || k < 0 || k >= m.cols) throw IndexError("fakegpu: no such column");
        // col() is only a view into the source with its row stride; the clone gives the result its
        // own continuous pixels, which later reshapes rely on.
        return wrap(m.col(k).clone());
    }

    edge_extend_gpu::DeviceArrayPtr reshape(const edge_extend_gpu::DeviceArray& a, int rows) override {
        const cv::Mat& m = own(a).data();
        // Channels are folded into columns before the rows are set: 2 x 3 pixels of three channels
        // are 18 values, so rows = 6 gives 6 x 3. OpenCV throws when the values do not divide
        // evenly.
        return wrap(m.clone().reshape(1, rows));
    }

    // --- Core grouping and group colour fields: the host formulas on wrapped arrays ---
    edge_extend_gpu::DeviceArrayPtr lab_from_linear(const edge_extend_gpu::DeviceArray& rgb) override {
        return wrap(edge_extend_gpu::lab_from_linear(own(rgb).data()));
    }

    cv::Mat nearest_centre(const edge_extend_gpu::DeviceArray& lab, const cv::Mat& centres) override {
        // The labels come back as a host matrix, not a device array, so the call counts as a
        // download.
        ++downloads;
        return edge_extend_gpu::nearest_centre(own(lab).data(), centres);
    }

    edge_extend_gpu::LevelCoordinates field_coordinates(const edge_extend_gpu::ArrayInfo& shape,
                                                        const edge_extend_gpu::DeviceArray& rows,
                                                        const edge_extend_gpu::DeviceArray& cols,
                                                        int levels) override {
        cv::Mat fy, fx;
        // Both position lists become N x 1 float64 columns. The loop below runs over fy.rows and
        // indexes fx with the same i, so the two must have equal counts.
        own(rows).data().reshape(1, static_cast<int>(own(rows).data().total())).convertTo(fy, CV_64F);
        own(cols).data().reshape(1, static_cast<int>(own(cols).data().total())).convertTo(fx, CV_64F);
        edge_extend_gpu::LevelCoordinates out;
        int h = shape.rows, w = shape.cols;
        for (int level = 0; level < levels; ++level) {
            if (level > 0) {
                // The same halving as in group_field(), rounding down but never below 1: 5, 2, 1,
                // 1. If the two differed, positions would drift from the pixels they are meant to
                // read.
                const int h2 = std::max(h / 2, 1), w2 = std::max(w / 2, 1);
                for (int i = 0; i < fy.rows; ++i) {
                    // Pixel centres sit at whole numbers, hence the half-pixel shift around the
                    // scaling. The true size ratio is used because odd sizes do not halve exactly:
                    // for h = 5 and h2 = 2, row 4 maps to 4.5 * 0.4 - 0.5 = 1.3.
                    fy.at<double>(i) = (fy.at<double>(i) + 0.5) * (static_cast<double>(h2) / h) - 0.5;
                    fx.at<double>(i) = (fx.at<double>(i) + 0.5) * (static_cast<double>(w2) / w) - 0.5;
                }
                h = h2, w = w2;
            }
            // fy and fx are updated in place for the next level, so without the clones all levels
            // would share the last level's coordinates. Level 0 holds the positions as given.
            out.emplace_back(wrap(fy.clone()), wrap(fx.clone()));
        }
        return out;
    }

    // Averages the masked colours around each position, fine levels first; a coarser level only
    // fills the weight that finer ones left. src must be float32 with three channels.
    edge_extend_gpu::DeviceArrayPtr group_field(const edge_extend_gpu::DeviceArray& src,
                                                const edge_extend_gpu::DeviceArray& mask, double sigma,
                                                const edge_extend_gpu::DeviceArray& rows,
                                                const edge_extend_gpu::DeviceArray& cols, int levels,
                                                const std::function<void()>& check_cancel,
                                                const edge_extend_gpu::LevelCoordinates& coordinates) override {
        const cv::Mat& colour = own(src).data();
        cv::Mat m;
        cv::compare(own(mask).data(), 0, m, cv::CMP_NE);
        // Keeps the 0/255 byte mask for cv::mean at the end, since m turns into float weights of 0
        // and 1.
        const cv::Mat on = m.clone();
        m.convertTo(m, CV_32F, 1.0 / 255.0);
        cv::Mat s;
        std::vector<cv::Mat> planes;
        cv::split(colour, planes);
        // Colours outside the mask become zero, so the blur cannot bleed them in; dividing by the
        // equally blurred mask later restores the brightness.
        for (cv::Mat& p : planes) p = p.mul(m);
        cv::merge(planes, s);
        const int n = static_cast<int>(own(rows).data().total());
        (void)own(cols);
        // rest is the share of each position's weight not yet claimed. It starts at 1, and what is
        // added to acc is always taken from it.
        cv::Mat acc = cv::Mat::zeros(n, 3, CV_32F), rest = cv::Mat::ones(n, 1, CV_32F);
        const float tiny = std::numeric_limits<float>::min();
        const double lo = 0.25 * std::exp(-4.5), top = std::exp(-4.5);
        for (int level = 0; level < levels; ++level) {
            // Called once per level before that level's work; an exception from it abandons the
            // whole field.
            if (check_cancel) check_cancel();
            if (level > 0) {
                // Colour and mask shrink by the same area average, so their ratio remains a mean
                // of masked colours.
                const cv::Size half(std::max(m.cols / 2, 1), std::max(m.rows / 2, 1));
                cv::resize(s, s, half, 0, 0, cv::INTER_AREA);
                cv::resize(m, m, half, 0, 0, cv::INTER_AREA);
            }
            // coordinates must hold an entry for each of the levels, computed for this image size.
            const cv::Mat& fy = own(*coordinates.at(level).first).data();
            const cv::Mat& fx = own(*coordinates.at(level).second).data();
            cv::Mat bm, bs;
            cv::GaussianBlur(m, bm, cv::Size(0, 0), sigma);
            cv::GaussianBlur(s, bs, cv::Size(0, 0), sigma);
            for (int i = 0; i < n; ++i) {
                const float d = read(bm, fy.at<double>(i), fx.at<double>(i), 0);
                // A level counts for nothing below a blurred coverage of about 0.0028 and fully
                // from about 0.0111. Halfway, at 0.0069, ease gives 0.5, so a position with rest
                // 0.4 takes 0.2 here and leaves 0.2 for coarser levels.
                float w = ease((d - static_cast<float>(lo)) / static_cast<float>(top - lo)) * rest.at<float>(i);
                // Where no masked pixel reaches, both blurs are zero; the floor makes the quotient
                // 0 instead of NaN, which would otherwise stay in acc even at weight 0.
                const float q = std::max(d, tiny);
                for (int c = 0; c < 3; ++c)
                    acc.at<float>(i, c) += w * read(bs, fy.at<double>(i), fx.at<double>(i), c) / q;
                rest.at<float>(i) -= w;
            }
        }
        // Weight that no level claimed goes to the mean masked colour, so the weights sum to one.
        // With an empty mask cv::mean returns zero and the field is black.
        const cv::Scalar mean = cv::mean(colour, on);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) acc.at<float>(i, c) += rest.at<float>(i) * static_cast<float>(mean[c]);
        return wrap(acc);
    }

    // --- Colour hull projection and the rebuild from the core: the host formulas ---
    edge_extend_gpu::DeviceArrayPtr hull_project(const edge_extend_gpu::DeviceArray& points,
                                                 const edge_extend_gpu::DeviceArray& candidates) override {
        const cv::Mat& p = own(points).data();
        const cv::Mat& c = own(candidates).data();
        edge_extend_gpu::hull_shape(p, c, "hull_project");
        return wrap(edge_extend_gpu::hull_project_fused(edge_extend_gpu::hull_points32(p),
                                                        edge_extend_gpu::hull_candidates32(c)));
    }

    edge_extend_gpu::DeviceArrayPtr gather_rows(const edge_extend_gpu::DeviceArray& a,
                                                const edge_extend_gpu::DeviceArray& mask) override {
        const cv::Mat& img = own(a).data();
        const cv::Mat& m = own(mask).data();
        if (m.rows != img.rows || m.cols != img.cols || m.channels() != 1)
            throw ValueError("gather_rows: the mask must be one plane of the array's size");
        cv::Mat on;
        cv::compare(m, 0, on, cv::CMP_NE);
        // Sized from the same mask the scan tests, so k cannot run past the last row. Rows follow
        // row-major pixel order: a 2 x 2 mask set at (0,1) and (1,0) yields those pixels as rows 0
        // and 1.
        cv::Mat out(cv::countNonZero(on), img.channels(), img.depth());
        const size_t bytes = img.elemSize();
        int k = 0;
        for (int y = 0; y < img.rows; ++y)
            for (int x = 0; x < img.cols; ++x)
                if (on.at<uchar>(y, x)) std::memcpy(out.ptr(k++), img.ptr(y, x), bytes);
        return wrap(out);
    }

    edge_extend_gpu::DeviceArrayPtr scatter_rows(const edge_extend_gpu::DeviceArray& a,
                                                 const edge_extend_gpu::DeviceArray& mask,
                                                 const edge_extend_gpu::DeviceArray& rows) override {
        const cv::Mat& img = own(a).data();
        const cv::Mat& m = own(mask).data();
        cv::Mat r;
        // The copy below moves raw bytes, so the rows must first have the image's element type;
        // float64 rows for a float32 image are narrowed here.
        own(rows).data().convertTo(r, img.depth());
        cv::Mat on;
        if (m.rows != img.rows || m.cols != img.cols || m.channels() != 1)
            throw ValueError("scatter_rows: the mask must be one plane of the array's size");
        cv::compare(m, 0, on, cv::CMP_NE);
        // Rows may be N x 3 with one channel or N x 1 with three: both hold the same bytes per
        // row.
        if (r.rows != cv::countNonZero(on) || r.cols * r.channels() != img.channels())
            throw ValueError("scatter_rows: one row of the array's channels per masked pixel");
        cv::Mat out = img.clone();
        const size_t bytes = img.elemSize();
        int k = 0;
        // Must scan in the same order as gather_rows(), so that row k returns to the pixel it came
        // from. Pixels outside the mask keep the values cloned from the array.
        for (int y = 0; y < img.rows; ++y)
            for (int x = 0; x < img.cols; ++x)
                if (on.at<uchar>(y, x)) std::memcpy(out.ptr(y, x), r.ptr(k++), bytes);
        return wrap(out);
    }

    despill_gpu::ArrayTools array_tools() override {
        // The Image holds a strong reference to the device, while the device keeps none to the
        // Image, so no ownership cycle forms.
        return despill_gpu::ArrayTools{std::make_shared<Image>(shared_from_this())};
    }

private:
    static float ease(float x) {
        // Smooth step from 0 to 1, flat at both ends: 0.25 gives 0.0625 * 2.5, about 0.156. Inputs
        // outside the range are clamped first.
        const float t = std::clamp(x, 0.0f, 1.0f);
        return (t * t) * (3.0f - 2.0f * t);
    }

    // Channel c of a float32 image read bilinearly at a pixel-centre position, clamped.
    static float read(const cv::Mat& img, double fy, double fx, int c) {
        // Clamping before the floor keeps all four neighbours inside the image: in a row of 4
        // pixels, fx = 3.4 becomes 3, x0 and x1 are both 3 and wx is 0, so the edge pixel is read
        // unchanged.
        const double y = std::clamp(fy, 0.0, img.rows - 1.0), x = std::clamp(fx, 0.0, img.cols - 1.0);
        const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
        const int y1 = std::min(y0 + 1, img.rows - 1), x1 = std::min(x0 + 1, img.cols - 1);
        const float wy = static_cast<float>(y - y0), wx = static_cast<float>(x - x0);
        const int cn = img.channels();
        const auto at = [&](int r, int q) { return img.ptr<float>(r)[q * cn + c]; };
        const float top = at(y0, x0) * (1.0f - wx) + at(y0, x1) * wx;
        const float bottom = at(y1, x0) * (1.0f - wx) + at(y1, x1) * wx;
        return top * (1.0f - wy) + bottom * wy;
    }

    template <class T>
    static T apply(edge_extend_gpu::Arith op, T a, T b) {
        switch (op) {
            case edge_extend_gpu::Arith::add: return a + b;
            case edge_extend_gpu::Arith::sub: return a - b;
            case edge_extend_gpu::Arith::mul: return a * b;
            case edge_extend_gpu::Arith::div: return a / b;
            case edge_extend_gpu::Arith::min: return std::min(a, b);
            case edge_extend_gpu::Arith::max: return std::max(a, b);
        }
        // Reached only by a value outside the operations listed above; it returns the first
        // operand.
        return a;
    }

    // Runs `row(p, r)` with a typed pointer to every row of `m` (float32, float64, int32).
    template <class F>
    static void each_depth(cv::Mat& m, F row) {
        // Goes row by row because rows of a cv::Mat may have padding between them. The callback is
        // compiled for all three types, so its body must be valid for each; since the type is
        // checked per row, a matrix without rows never throws.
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

        // Finds, for each nonzero pixel, the nearest zero pixel by trying all of them. The cost is
        // nonzero count times zero count: a 200 x 200 mask that is half zero takes 400 million
        // comparisons, so inputs should be small.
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
                    // Starts as the pixel's own position, which is the right answer for a zero
                    // pixel. If the input has no zeros, a pixel keeps this index and an infinite
                    // distance.
                    cv::Point at(x, y);
                    if (nonzero.at<uchar>(y, x)) {
                        for (const cv::Point& z : zeros) {
                            const double dy = y - z.y, dx = x - z.x;
                            const double d2 = dy * dy + dx * dx;
                            // The strict comparison keeps the first of several equally near zeros
                            // in row-major order, which makes the indices repeatable.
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
                // Distances are computed in float64 and narrowed only here. Results that the
                // options do not ask for are not assigned.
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
        // Keeps the device alive for as long as the Image is in use, even after other owners have
        // let go.
        std::shared_ptr<FakeDevice> dev_;
    };
};

}  // namespace tsy::testing
