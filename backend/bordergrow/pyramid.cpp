#include "backend/bordergrow/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

namespace {

template <class T>
T ease(T x) {
    const T t = std::clamp(x, T(0.0), T(1.0));
    return (t * t) * (T(3.0) - T(2.0) * t);
}

template <class T>
void ease_all(cv::Mat& m) {
    const int cols = m.cols * m.channels();
    for (int r = 0; r < m.rows; ++r) {
        T* p = m.ptr<T>(r);
        for (int c = 0; c < cols; ++c) p[c] = ease(p[c]);
    }
}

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

cv::Mat float_copy(const cv::Mat& x) {
    cv::Mat out;
    const int depth = x.depth() == CV_32F ? CV_32F : CV_64F;
    x.convertTo(out, CV_MAKETYPE(depth, x.channels()));
    return out;
}

std::vector<double> positions(const cv::Mat& p) {
    if (p.channels() != 1) throw ValueError("_bilinear_at: positions must be single-channel");
    cv::Mat d;
    p.reshape(1, 1).convertTo(d, CV_64F);
    return std::vector<double>(d.begin<double>(), d.end<double>());
}

template <class T>
cv::Mat bilinear(const cv::Mat& img, const std::vector<double>& ys, const std::vector<double>& xs) {
    const int h = img.rows, w = img.cols, cn = img.channels();
    cv::Mat out(static_cast<int>(ys.size()), cn, cv::DataType<T>::type);
    for (size_t i = 0; i < ys.size(); ++i) {
        if (std::isnan(ys[i]) || std::isnan(xs[i])) throw ValueError("_bilinear_at: NaN position");
        const double y = std::clamp(ys[i], 0.0, h - 1.0);
        const double x = std::clamp(xs[i], 0.0, w - 1.0);
        const std::int64_t y0 = static_cast<std::int64_t>(std::floor(y));
        const std::int64_t x0 = static_cast<std::int64_t>(std::floor(x));
        const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, h - 1);
        const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, w - 1);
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
    if (img.depth() == CV_64F) return bilinear<double>(img, ys, xs);
    cv::Mat f;
    img.convertTo(f, CV_MAKETYPE(CV_32F, img.channels()));
    return bilinear<float>(f, ys, xs);
}

cv::Mat _host_halve(const cv::Mat& img) {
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
        const int n = std::min(4, cn - first);
        cv::Mat group(img.size(), CV_MAKETYPE(img.depth(), n));
        std::vector<int> from_to;
        for (int k = 0; k < n; ++k) from_to.insert(from_to.end(), {first + k, k});
        cv::mixChannels(&img, 1, &group, 1, from_to.data(), static_cast<size_t>(n));
        cv::Mat small;
        cv::resize(group, small, half, 0, 0, cv::INTER_AREA);
        parts.push_back(small);
    }
    cv::merge(parts, out);
    return out;
}

}  // namespace tsy::bordergrow
