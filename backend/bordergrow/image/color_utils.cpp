#include "backend/bordergrow/image/color_utils.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>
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

// The decode of the values an 8-bit sample reads as (code / 255 in float32), by table: a
// plate read from 8-bit files holds nothing else, and the table holds what the curve makes
// of each of them.
struct CodeTable {
    std::array<float, 256> code{};
    std::array<float, 256> decoded{};
    CodeTable() {
        for (int k = 0; k < 256; ++k) {
            code[static_cast<std::size_t>(k)] = static_cast<float>(k) / 255.0f;
            decoded[static_cast<std::size_t>(k)] = srgb_to_linear(code[static_cast<std::size_t>(k)]);
        }
    }
};
const CodeTable code_table;

float decode_float(float v) {
    if (v >= 0.0f && v <= 1.0f) {
        const auto k = static_cast<std::size_t>(v * 255.0f + 0.5f);
        // The same bits, not only an equal value: -0 decodes to -0.
        if (std::bit_cast<std::uint32_t>(code_table.code[k]) == std::bit_cast<std::uint32_t>(v))
            return code_table.decoded[k];
    }
    return srgb_to_linear(v);
}

template <class T>
T apply_one(T v, Direction direction) {
    if constexpr (std::is_same_v<T, float>) {
        if (direction == Direction::to_linear) return decode_float(v);
    }
    return direction == Direction::to_linear ? srgb_to_linear(v) : srgb_from_linear(v);
}

// The curve of every element of `from` into `to` (which may be `from` itself), two
// arrays of one shape and type, each continuous or two-dimensional.
template <class T>
void apply_srgb(const cv::Mat& from, cv::Mat& to, Direction direction) {
    CV_Assert(from.size == to.size && from.type() == to.type());
    // Every element on its own; the shape and channel count do not matter, nor the order,
    // so a large array is cut into pieces run side by side.
    const bool flat = from.isContinuous() && to.isContinuous();
    const std::size_t row_count = flat ? 1 : static_cast<std::size_t>(from.rows);
    const std::size_t row_length =
        (flat ? from.total() : static_cast<std::size_t>(from.cols)) * static_cast<std::size_t>(from.channels());
    const std::size_t count = row_count * row_length;
    const auto run = [&](std::size_t first, std::size_t last) {
        while (first < last) {
            const std::size_t r = first / row_length, c = first % row_length;
            const std::size_t n = std::min(last - first, row_length - c);
            const T* a = (flat ? from.ptr<T>() : from.ptr<T>(static_cast<int>(r))) + c;
            T* b = (flat ? to.ptr<T>() : to.ptr<T>(static_cast<int>(r))) + c;
            for (std::size_t i = 0; i < n; ++i) b[i] = apply_one(a[i], direction);
            first += n;
        }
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
    if (transfer == "srgb" && !flat.empty() && flat.depth() == depth) {
        // The curve reads the values where they are and writes the new array once.
        out.create(flat.size(), flat.type());
        if (depth == CV_64F)
            apply_srgb<double>(flat, out, direction);
        else
            apply_srgb<float>(flat, out, direction);
    } else {
        flat.convertTo(out, CV_MAKETYPE(depth, values.channels()));
        if (transfer == "srgb") {
            if (depth == CV_64F)
                apply_srgb<double>(out, out, direction);
            else
                apply_srgb<float>(out, out, direction);
        }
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
