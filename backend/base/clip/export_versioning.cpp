/*
 * Spells version numbers as folder names and reads them back, where the reader accepts a name only
 * if the writer would spell it the same way.
 */
#include "backend/base/clip/export_versioning.h"

#include <charconv>

#include <fmt/format.h>

#include "backend/base/core/errors.h"

namespace tsy::export_versioning {

std::string version_tag(std::int64_t number) {
    if (number < 1) {
        throw ValueError(fmt::format("version numbers start at 1, got {}", number));
    }
    return fmt::format("v{:03d}", number);
}

std::optional<std::int64_t> parse_version_tag(std::string_view name) {
    // The shortest tag is "v" and three digits.
    if (name.size() < 4 || name.front() != 'v') return std::nullopt;
    const std::string_view digits = name.substr(1);
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Refuses digits too large for 64 bits, and a zero as in "v000", for which version_tag below
    // would throw.
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 1) {
        return std::nullopt;
    }
    // Only the one spelling version_tag gives: no padding beyond three digits.
    if (version_tag(value) != name) return std::nullopt;
    return value;
}

}  // namespace tsy::export_versioning
