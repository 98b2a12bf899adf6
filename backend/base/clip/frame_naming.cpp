/*
 * Reads frame numbers out of file names and converts between them and array indices by adding or
 * subtracting the clip's start frame.
 */
#include "backend/base/clip/frame_naming.h"

#include <string>

namespace tsy::frame_naming {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not a number, so "shot1001." loses its trailing dot and still gives 1001.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_disk_number(std::string_view name) {
    std::string_view base = name;
    if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos)
        base.remove_prefix(slash + 1);
    // Drop the last extension unless it is the number itself.
    if (auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) {
        // Only one extension goes: "shot.1001.tar.gz" becomes "shot.1001.tar" and yields no
        // number.
        if (!all_digits(base.substr(dot + 1))) base = base.substr(0, dot);
    }
    std::size_t end = base.size();
    std::size_t begin = end;
    while (begin > 0 && is_digit(base[begin - 1])) --begin;
    if (begin == end) return std::nullopt;
    // Zeros go before the length test, so padding never makes a number too long; the last digit
    // stays, so "0000" reads as 0.
    std::string_view digits = base.substr(begin, end - begin);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // A run too long for a frame number is no frame number.
    if (digits.size() > 18) return std::nullopt;
    // At most 18 digits remain, which a signed 64-bit value holds without overflow.
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

bool frame_numbers_fit(std::int64_t start_frame, std::int64_t count) {
    if (start_frame < MIN_FRAME_NUMBER || start_frame > MAX_FRAME_NUMBER) return false;
    // Subtracting from the maximum avoids the overflow that start_frame + count could cause.
    return count <= 0 || count - 1 <= MAX_FRAME_NUMBER - start_frame;
}

std::int64_t to_disk_number(std::int64_t index, std::int64_t start_frame) { return start_frame + index; }

std::int64_t to_array_index(std::int64_t disk_number, std::int64_t start_frame) {
    return disk_number - start_frame;
}

std::optional<std::int64_t> parse_array_index(std::string_view name, std::int64_t start_frame) {
    auto disk = parse_disk_number(name);
    if (!disk) return std::nullopt;
    // Negative for a frame numbered before the start: 998 with start 1001 gives -3.
    return to_array_index(*disk, start_frame);
}

}  // namespace tsy::frame_naming
