#pragma once
// Colour transfers: the curves that turn encoded colour values into linear light and back.
#include <array>
#include <string_view>

#include <opencv2/core.hpp>

namespace tsy::color_utils {

// The transfer names, in order. "linear" names values that already are linear light;
// "srgb" names the sRGB curve (IEC 61966-2-1), which OpenCV's RGB-to-Lab conversion
// expects of its input.
inline constexpr std::array<std::string_view, 2> TRANSFERS{"linear", "srgb"};

// Whether `name` is one of TRANSFERS (exact spelling).
bool is_transfer(std::string_view name);

// `values` (any shape and channel count) encoded with `transfer`, in linear light.
// `from_linear` is its inverse for the same transfer. Both work element by element and
// never clip: values below 0 or above 1 follow the curve's extension (the linear toe of
// sRGB below its knee, the power law above 1). The answer is always a new array: float64
// for a float64 input, float32 for every other element type (integers keep their values,
// unscaled). For "linear" the values are copied unchanged. An unknown transfer name
// raises ValueError.
cv::Mat to_linear(const cv::Mat& values, std::string_view transfer);
cv::Mat from_linear(const cv::Mat& values, std::string_view transfer);

// The sRGB curve on one float32 value, as to_linear and from_linear apply it to each
// element of a float32 array: for code that runs the curve inside a loop of its own and
// must give the same values.
float srgb_to_linear_value(float v);
float srgb_from_linear_value(float v);

}  // namespace tsy::color_utils
