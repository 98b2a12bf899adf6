/*
 * Decoding computes a value from the code's bits; encoding searches a table built once by that
 * same arithmetic, so the two directions agree on every finite value. Both handle the sign apart
 * from the magnitude.
 */
#include "engines/erase_cpu/float8.h"

#include <array>
#include <cmath>
#include <limits>

namespace tsy::erase_cpu::float8 {
namespace {

float decode_positive(unsigned code) {
    const unsigned exponent = (code >> 3) & 0xf;
    const unsigned mantissa = code & 0x7;
    // Exponent 0 has no implicit leading one, so code 0 is exactly zero and code 1 is 2^-9.
    if (exponent == 0) return std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
    return std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, static_cast<int>(exponent) - 7);
}

// The 127 finite non-negative values in code order, which is also value order.
const std::array<float, 127>& positives() {
    static const std::array<float, 127> table = [] {
        std::array<float, 127> t{};
        for (unsigned c = 0; c < 127; ++c) t[c] = decode_positive(c);
        return t;
    }();
    return table;
}

}  // namespace

float decode(std::uint8_t code) {
    if ((code & 0x7f) == 0x7f) return std::numeric_limits<float>::quiet_NaN();
    const float magnitude = decode_positive(code & 0x7f);
    return (code & 0x80) ? -magnitude : magnitude;
}

std::uint8_t encode(float value) {
    if (std::isnan(value)) return 0x7f;
    const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
    const float magnitude = std::fabs(value);
    const auto& table = positives();
    // Infinities end here too, and the search below is left with magnitudes that some table entry
    // reaches.
    if (magnitude >= MAX_VALUE) return static_cast<std::uint8_t>(sign | 126);
    // Binary search for the first value not below the magnitude.
    unsigned lo = 0, hi = 126;
    while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (table[mid] < magnitude) lo = mid + 1;
        else hi = mid;
    }
    unsigned code = lo;
    if (lo > 0) {
        const float above = table[lo] - magnitude;
        const float below = magnitude - table[lo - 1];
        // 19 lies midway between 18 (code 89) and 20 (code 90): 89 is odd, so 90 stays.
        if (below < above || (below == above && ((lo - 1) & 1) == 0)) code = lo - 1;
    }
    return static_cast<std::uint8_t>(sign | code);
}

}  // namespace tsy::erase_cpu::float8
