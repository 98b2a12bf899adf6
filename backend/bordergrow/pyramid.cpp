/*
 * Supplies the numeric pieces of an image pyramid: a smooth 0 to 1 ramp, a level weight built on
 * that ramp, bilinear sampling at fractional positions and halving of an image. The first three
 * come twice, for host matrices and for device arrays driven through an EdgeDevice. The two
 * versions follow the same formulas, clamps and rounding steps, so a change to one has to be
 * repeated in the other. No function here keeps state or writes to its input.
 */
#include "backend/bordergrow/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

namespace {

// The cubic 3t^2 - 2t^3 on the clamped input. It is flat at both ends, so ramps join the constant
// parts without a kink: 0.25 gives 0.0625 * 2.5 = 0.15625, 0.5 gives 0.5, and anything from 1 up
// gives 1.
template <class T>
T ease(T x) {
    const T t = std::clamp(x, T(0.0), T(1.0));
    return (t * t) * (T(3.0) - T(2.0) * t);
}

template <class T>
void ease_all(cv::Mat& m) {
    // Channels lie side by side within a row, so a row of 10 pixels with 3 channels is walked as
    // 30 values. Going row by row also copes with padding between rows.
    const int cols = m.cols * m.channels();
    for (int r = 0; r < m.rows; ++r) {
        T* p = m.ptr<T>(r);
        for (int c = 0; c < cols; ++c) p[c] = ease(p[c]);
    }
}

// Maps the span from lo to REACH_WEIGHT onto 0 to 1 and eases it: lo gives 0, the midpoint 0.5 and
// REACH_WEIGHT 1, with constant values beyond either end. The limits are worked out in double and
// rounded to T once, so float32 data stays in float32 arithmetic.
template <class T>
void level_weight_all(cv::Mat& m) {
    const double lo = detail::REACH_EASE_FLOOR * detail::REACH_WEIGHT;
    const T lo_t = static_cast<T>(lo);
    const T span_t = static_cast<T>(detail::REACH_WEIGHT - lo);
    const int cols = m.cols * m.channels();
    for (int r = 0; r < m.rows; ++r) {
        T* p = m.ptr<T>(r);
        for (int c = 0; c < cols; ++c) p[c] = ease((p[c] - lo_t) / span_t);
    }
}

// Float32 keeps its precision and every other depth becomes float64. The result is a new array,
// which is why the callers may ease it in place.
cv::Mat float_copy(const cv::Mat& x) {
    cv::Mat out;
    const int depth = x.depth() == CV_32F ? CV_32F : CV_64F;
    x.convertTo(out, CV_MAKETYPE(depth, x.channels()));
    return out;
}

std::vector<double> positions(const cv::Mat& p) {
    if (p.channels() != 1) throw ValueError("_bilinear_at: positions must be single-channel");
    cv::Mat d;
    // Flattens positions of any shape into one row. OpenCV refuses to change the row count of an
    // array whose rows are not contiguous, so a column cut from a wider matrix must be cloned by
    // the caller first.
    p.reshape(1, 1).convertTo(d, CV_64F);
    return std::vector<double>(d.begin<double>(), d.end<double>());
}

// Returns one row per position and one column per channel. With h = 4, y = 2.25 blends rows 2 and
// 3 with weights 0.75 and 0.25; y = 7 is clamped to 3, where both neighbours are row 3 and the
// weight is 0. Positions outside the image thus repeat its border.
template <class T>
cv::Mat bilinear(const cv::Mat& img, const std::vector<double>& ys, const std::vector<double>& xs) {
    const int h = img.rows, w = img.cols, cn = img.channels();
    cv::Mat out(static_cast<int>(ys.size()), cn, cv::DataType<T>::type);
    for (size_t i = 0; i < ys.size(); ++i) {
        // NaN has to be caught before the clamp and the cast, because converting it to an integer
        // index is undefined.
        if (std::isnan(ys[i]) || std::isnan(xs[i])) throw ValueError("_bilinear_at: NaN position");
        const double y = std::clamp(ys[i], 0.0, h - 1.0);
        const double x = std::clamp(xs[i], 0.0, w - 1.0);
        const std::int64_t y0 = static_cast<std::int64_t>(std::floor(y));
        const std::int64_t x0 = static_cast<std::int64_t>(std::floor(x));
        const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, h - 1);
        const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, w - 1);
        // The weight is rounded to float32 even for a float64 image, and its complement is taken
        // in float32 as well. The device version rounds at the same points; using doubles here
        // would make the two differ in the last digits.
        const float wy = static_cast<float>(y - static_cast<double>(y0));
        const float wx = static_cast<float>(x - static_cast<double>(x0));
        const T owx = static_cast<T>(1.0f - wx), twx = static_cast<T>(wx);
        const T owy = static_cast<T>(1.0f - wy), twy = static_cast<T>(wy);
        const T* a = img.ptr<T>(static_cast<int>(y0)) + x0 * cn;
        const T* b = img.ptr<T>(static_cast<int>(y0)) + x1 * cn;
        const T* c = img.ptr<T>(static_cast<int>(y1)) + x0 * cn;
        const T* d = img.ptr<T>(static_cast<int>(y1)) + x1 * cn;
        T* o = out.ptr<T>(static_cast<int>(i));
        for (int k = 0; k < cn; ++k) {
            const T top = a[k] * owx + b[k] * twx;
            const T bottom = c[k] * owx + d[k] * twx;
            o[k] = top * owy + bottom * twy;
        }
    }
    return out;
}

}  // namespace

// NaN is handed back before the clamp, whose comparisons need ordered values.
double smoothstep(double x) { return std::isnan(x) ? x : ease(x); }

cv::Mat smoothstep(const cv::Mat& x) {
    cv::Mat out = float_copy(x);
    if (out.depth() == CV_32F)
        ease_all<float>(out);
    else
        ease_all<double>(out);
    return out;
}

double _level_weight(double d) {
    const double lo = detail::REACH_EASE_FLOOR * detail::REACH_WEIGHT;
    return smoothstep((d - lo) / (detail::REACH_WEIGHT - lo));
}

cv::Mat _level_weight(const cv::Mat& d) {
    cv::Mat out = float_copy(d);
    if (out.depth() == CV_32F)
        level_weight_all<float>(out);
    else
        level_weight_all<double>(out);
    return out;
}

cv::Mat _bilinear_at(const cv::Mat& img, const cv::Mat& fy, const cv::Mat& fx) {
    if (img.empty() || img.dims > 2) throw ValueError("_bilinear_at: img must be a non-empty H x W image");
    const std::vector<double> ys = positions(fy), xs = positions(fx);
    if (ys.size() != xs.size()) throw ValueError("_bilinear_at: fy and fx differ in length");
    // Only float64 images are sampled in double; all others, integers included, are converted to
    // float32, so the answer's depth is float64 or float32.
    if (img.depth() == CV_64F) return bilinear<double>(img, ys, xs);
    cv::Mat f;
    img.convertTo(f, CV_MAKETYPE(CV_32F, img.channels()));
    return bilinear<float>(f, ys, xs);
}

namespace {

using edge_extend_gpu::Arith;
using edge_extend_gpu::DeviceArrayPtr;
using edge_extend_gpu::EdgeDevice;

// A device array of a float type: float32 and float64 stay, anything else float64.
DeviceArrayPtr device_float(const DeviceArrayPtr& x, EdgeDevice& xp) {
    const int depth = xp.info(*x).depth;
    // A float array is returned as the same handle, not a copy; the caller must treat the result
    // as shared with its input.
    return depth == CV_32F || depth == CV_64F ? x : xp.astype(*x, CV_64F);
}

DeviceArrayPtr device_ease(const DeviceArrayPtr& x, EdgeDevice& xp) {
    const DeviceArrayPtr t = xp.clip(*x, 0.0, 1.0);
    // The final `true` swaps the operands, giving 3 - 2t as in the host's ease, not 2t - 3.
    const DeviceArrayPtr rise = xp.arith_scalar(*xp.arith_scalar(*t, Arith::mul, 2.0), Arith::sub, 3.0, true);
    return xp.arith(*xp.arith(*t, Arith::mul, *t), Arith::mul, *rise);
}

}  // namespace

DeviceArrayPtr smoothstep(const DeviceArrayPtr& x, EdgeDevice& xp) { return device_ease(device_float(x, xp), xp); }

DeviceArrayPtr _level_weight(const DeviceArrayPtr& d, EdgeDevice& xp) {
    const double lo = detail::REACH_EASE_FLOOR * detail::REACH_WEIGHT;
    const DeviceArrayPtr shifted = xp.arith_scalar(*device_float(d, xp), Arith::sub, lo);
    return device_ease(xp.arith_scalar(*shifted, Arith::div, detail::REACH_WEIGHT - lo), xp);
}

DeviceArrayPtr _bilinear_at(const DeviceArrayPtr& img, const DeviceArrayPtr& fy, const DeviceArrayPtr& fx,
                            EdgeDevice& xp) {
    const edge_extend_gpu::ArrayInfo shape = xp.info(*img);
    if (shape.rows < 1 || shape.cols < 1) throw ValueError("_bilinear_at: img must be a non-empty H x W image");
    const edge_extend_gpu::ArrayInfo ny = xp.info(*fy), nx = xp.info(*fx);
    // All channels are counted, as the flattening on the host does, so that fy and fx may differ
    // in shape as long as their totals agree.
    const int n = ny.rows * ny.cols * ny.channels;
    if (n != nx.rows * nx.cols * nx.channels) throw ValueError("_bilinear_at: fy and fx differ in length");
    const int value_depth = shape.depth == CV_64F ? CV_64F : CV_32F;
    const DeviceArrayPtr src = shape.depth == value_depth ? img : xp.astype(*img, value_depth);

    // Holds, for one axis, the integer index below each point, the one above it and the weight of
    // the upper one.
    struct Axis {
        DeviceArrayPtr lower, upper, weight;
    };
    // Clamp, the two neighbours and the float32 weight of the upper one, for N x 1 points.
    const auto axis = [&](const DeviceArrayPtr& f, int size) {
        const DeviceArrayPtr p = xp.clip(*xp.reshape(*device_float(f, xp), n), 0.0, size - 1.0);
        const DeviceArrayPtr whole = xp.floor(*p);
        Axis a;
        a.lower = xp.astype(*whole, CV_32S);
        // At the last row or column the upper neighbour would lie one past the end; the minimum
        // folds it back onto the lower one, where the weight is 0 anyway.
        a.upper = xp.arith_scalar(*xp.arith_scalar(*a.lower, Arith::add, 1.0), Arith::min, size - 1.0);
        // The subtraction runs in float64 and is rounded to float32 only afterwards, the same
        // order as on the host.
        a.weight = xp.astype(*xp.arith(*xp.astype(*p, CV_64F), Arith::sub, *xp.astype(*whole, CV_64F)), CV_32F);
        return a;
    };
    const Axis y = axis(fy, shape.rows), x = axis(fx, shape.cols);
    const auto weights = [&](const DeviceArrayPtr& w) {
        // Here the swap gives 1 - w. It is computed before the change to `value_depth`, so the
        // complement is a float32 value even when the image is float64.
        const DeviceArrayPtr rest = xp.arith_scalar(*w, Arith::sub, 1.0, true);  // in float32
        return std::pair{xp.astype(*rest, value_depth), xp.astype(*w, value_depth)};
    };
    const auto [owx, twx] = weights(x.weight);
    const auto [owy, twy] = weights(y.weight);
    const auto mix = [&](const DeviceArrayPtr& a, const DeviceArrayPtr& wa, const DeviceArrayPtr& b,
                         const DeviceArrayPtr& wb) {
        return xp.arith(*xp.arith(*a, Arith::mul, *wa), Arith::add, *xp.arith(*b, Arith::mul, *wb));
    };
    // Blends along x first, on the lower and the upper row, then along y, in the same order as the
    // host loop, since floating-point results depend on it.
    const DeviceArrayPtr top = mix(xp.take(*src, *y.lower, *x.lower), owx, xp.take(*src, *y.lower, *x.upper), twx);
    const DeviceArrayPtr bottom = mix(xp.take(*src, *y.upper, *x.lower), owx, xp.take(*src, *y.upper, *x.upper), twx);
    return mix(top, owy, bottom, twy);
}

cv::Mat _host_halve(const cv::Mat& img) {
    // Odd sizes round down and a side of 1 stays 1: 7 x 5 becomes 3 x 2 and 1 x 6 becomes 1 x 3.
    // For odd sizes the area filter averages over slightly more than two pixels, so no row or
    // column is dropped.
    const cv::Size half(std::max(img.cols / 2, 1), std::max(img.rows / 2, 1));
    const int cn = img.channels();
    cv::Mat out;
    if (cn <= 4) {
        cv::resize(img, out, half, 0, 0, cv::INTER_AREA);
        return out;
    }
    // The area resize takes at most four channels per call: groups of four from channel
    // 0, the last group holding what remains, stacked again in order.
    std::vector<cv::Mat> parts;
    for (int first = 0; first < cn; first += 4) {
        // Six channels make a group of four and a group of two. For the second, `first` is 4 and
        // the pairs are (4, 0) and (5, 1).
        const int n = std::min(4, cn - first);
        cv::Mat group(img.size(), CV_MAKETYPE(img.depth(), n));
        std::vector<int> from_to;
        for (int k = 0; k < n; ++k) from_to.insert(from_to.end(), {first + k, k});
        cv::mixChannels(&img, 1, &group, 1, from_to.data(), static_cast<size_t>(n));
        cv::Mat small;
        cv::resize(group, small, half, 0, 0, cv::INTER_AREA);
        parts.push_back(small);
    }
    // The groups were appended in channel order, and the merge keeps it, so channel k of the
    // result is the halved channel k of the input.
    cv::merge(parts, out);
    return out;
}

}  // namespace tsy::bordergrow
