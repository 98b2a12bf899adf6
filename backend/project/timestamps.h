#pragma once
// Local wall-clock time stamps as the project records store them: ISO 8601 extended
// form without a zone, "2026-12-18T21:44:02", with "." and six digits of microseconds
// only when the microseconds are not zero ("2026-12-18T21:44:02.123456").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::timestamps {

// The current local time, to the microsecond.
std::string local_iso_now();

// The local time of `tp`, cut (not rounded) to the microsecond.
std::string local_iso(std::chrono::system_clock::time_point tp);

// Reads a local time stamp back. Accepted: "YYYY-MM-DD" (midnight), and the date followed
// by "T" or a space and "HH", "HH:MM" or "HH:MM:SS", the last optionally with "." and
// three or six digits of a second's fraction. A zone suffix, any other form, or a field
// out of range (month 13, February 30, hour 24) gives none.
std::optional<std::chrono::system_clock::time_point> parse_local_iso(std::string_view text);

}  // namespace tsy::timestamps
