#include "backend/bordergrow/image/color_utils.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::color_utils {

namespace {

enum class Direction { to_linear, from_linear };

template <class T>
T srgb_to_linear(T v) {
    if (v <= T(0.04045)) return v / T(12.92);
    return std::pow((v + T(0.055)) / T(1.055), T(2.4));
}

template <class T>
T srgb_from_linear(T v) {
    if (v <= T(0.0031308)) return v * T(12.92);
    return T(1.055) * std::pow(v, T(1.0) / T(2.4)) - T(0.055);
}

template <class T>
void apply_srgb(cv::Mat& m, Direction direction) {
    // Every element on its own; the shape and channel count do not matter.
    const int rows = m.rows;
    const int cols = m.cols * m.channels();
    for (int r = 0; r < rows; ++r) {
        T* p = m.ptr<T>(r);
        for (int c = 0; c < cols; ++c)
            p[c] = direction == Direction::to_linear ? srgb_to_linear(p[c]) : srgb_from_linear(p[c]);
    }
}

cv::Mat convert(const cv::Mat& values, std::string_view transfer, Direction direction) {
    if (!is_transfer(transfer)) {
        std::vector<Json> known;
        for (std::string_view name : TRANSFERS) known.emplace_back(std::string(name));
        throw ValueError("unknown transfer " + values::repr(transfer) + " (known: " +
                         values::tuple_repr(known) + ")");
    }
    const int depth = values.depth() == CV_64F ? CV_64F : CV_32F;
    cv::Mat out;
    // An n-dimensional array is worked on as its flat run of elements.
    cv::Mat flat = values.dims > 2 ? values.reshape(0, 1) : values;
    flat.convertTo(out, CV_MAKETYPE(depth, values.channels()));
    if (transfer == "srgb") {
        if (depth == CV_64F)
            apply_srgb<double>(out, direction);
        else
            apply_srgb<float>(out, direction);
    }
    if (values.dims > 2) out = out.reshape(0, values.dims, values.size.p);
    return out;
}

}  // namespace

bool is_transfer(std::string_view name) {
    return std::find(TRANSFERS.begin(), TRANSFERS.end(), name) != TRANSFERS.end();
}

cv::Mat to_linear(const cv::Mat& values, std::string_view transfer) {
    return convert(values, transfer, Direction::to_linear);
}

cv::Mat from_linear(const cv::Mat& values, std::string_view transfer) {
    return convert(values, transfer, Direction::from_linear);
}

float srgb_to_linear_value(float v) { return srgb_to_linear(v); }

float srgb_from_linear_value(float v) { return srgb_from_linear(v); }

}  // namespace tsy::color_utils
