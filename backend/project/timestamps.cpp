/*
 * Converts between system clock time points and local text that carries no zone. Formatting splits
 * a moment into whole seconds, which the C library turns into calendar fields, and a microsecond
 * remainder. Parsing moves one position through the text, checks the fields itself and hands them
 * to mktime. Both use the process's current zone, so a stamp read under another zone can give
 * another instant.
 */
#include "backend/project/timestamps.h"

#include <ctime>

#include <fmt/format.h>

namespace tsy::timestamps {

namespace chr = std::chrono;

namespace {

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly `n` decimal digits at `pos`, advancing it.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // On failure neither `pos` nor `out` changes.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string local_iso_now() { return local_iso(chr::system_clock::now()); }

std::string local_iso(chr::system_clock::time_point tp) {
    // floor, not a cast: a moment before the epoch must not borrow a second.
    const auto us = chr::floor<chr::microseconds>(tp);
    const auto secs = chr::floor<chr::seconds>(us);
    // Ranges from 0 to 999999 even before the epoch: -500000 us floors to second -1 and leaves
    // 500000.
    const long micro = static_cast<long>((us - secs).count());
    const std::time_t t = chr::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (micro != 0) out += fmt::format(".{:06d}", micro);
    return out;
}

std::optional<chr::system_clock::time_point> parse_local_iso(std::string_view s) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !digits(s, pos, 2, day))
        return std::nullopt;
    // Each level may end the text; anything left over must start the next field, so "21:44:02Z"
    // fails where "." is expected.
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
        ++pos;
        if (!digits(s, pos, 2, hour)) return std::nullopt;
        if (pos < s.size()) {
            if (!expect(s, pos, ':') || !digits(s, pos, 2, minute)) return std::nullopt;
            if (pos < s.size()) {
                if (!expect(s, pos, ':') || !digits(s, pos, 2, second)) return std::nullopt;
                if (pos < s.size()) {
                    if (!expect(s, pos, '.')) return std::nullopt;
                    // Counts everything to the end, so a suffix after the fraction is either a
                    // wrong length or a non-digit.
                    const std::size_t left = s.size() - pos;
                    if (left != 3 && left != 6) return std::nullopt;
                    if (!digits(s, pos, left, micro)) return std::nullopt;
                    // "589" is milliseconds and becomes 589000.
                    if (left == 3) micro *= 1000;
                }
            }
        }
    }
    // The month is tested before days_in_month uses it. Without these checks mktime would carry
    // February 30 into March instead of refusing it.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;  // let the zone rules decide whether summer time applies
    const std::time_t t = std::mktime(&tm);
    return chr::system_clock::from_time_t(t) + chr::microseconds(micro);
}

}  // namespace tsy::timestamps
