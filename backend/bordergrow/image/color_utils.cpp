#include "backend/bordergrow/image/color_utils.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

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

// Arrays of at least this many elements are worked on over the cores, in pieces of it.
constexpr std::size_t SPLIT_ELEMENTS = 1 << 16;

template <class T>
void apply_srgb(cv::Mat& m, Direction direction) {
    // Every element on its own; the shape and channel count do not matter, nor the order,
    // so a large array is cut into pieces run side by side.
    CV_Assert(m.isContinuous());
    T* const data = m.ptr<T>();
    const std::size_t count = m.total() * static_cast<std::size_t>(m.channels());
    const auto run = [data, direction](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            data[i] = direction == Direction::to_linear ? srgb_to_linear(data[i]) : srgb_from_linear(data[i]);
    };
    if (count < 2 * SPLIT_ELEMENTS) {
        run(0, count);
        return;
    }
    const int pieces = static_cast<int>((count + SPLIT_ELEMENTS - 1) / SPLIT_ELEMENTS);
    cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& range) {
        run(static_cast<std::size_t>(range.start) * SPLIT_ELEMENTS,
            std::min(count, static_cast<std::size_t>(range.end) * SPLIT_ELEMENTS));
    });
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
