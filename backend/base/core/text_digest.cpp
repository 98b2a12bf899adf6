/*
 * Runs 64-bit FNV-1a over the bytes twice, from two different bases, and joins the zero-padded
 * results, so even an empty text gives the full 32 digits.
 */
#include "backend/base/core/text_digest.h"

#include <cstdint>

#include <fmt/format.h>

namespace tsy::text_digest {
namespace {

std::uint64_t fnv1a64(std::string_view text, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string hex32(std::string_view text) {
    return fmt::format("{:016x}{:016x}", fnv1a64(text, 14695981039346656037ull),
                       fnv1a64(text, 0x9e3779b97f4a7c15ull));
}

}  // namespace tsy::text_digest
