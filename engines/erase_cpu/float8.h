#pragma once
// 8-bit floats in the E4M3 layout without infinities (one sign bit, four exponent bits
// with bias 7, three mantissa bits; the all-ones pattern is NaN; largest value 448). The
// tensor library of this build has no such element type, so weights converted to it are
// kept as their uint8 codes and decoded when used.
#include <cstdint>

namespace tsy::erase_cpu::float8 {

// The element type's name as the parameter listing reports it.
inline constexpr const char* DTYPE_NAME = "float8_e4m3fn";
inline constexpr float MAX_VALUE = 448.0f;

// Nearest code, ties to the even code; magnitudes above the largest value saturate to it,
// NaN stays NaN.
std::uint8_t encode(float value);
float decode(std::uint8_t code);

}  // namespace tsy::erase_cpu::float8
