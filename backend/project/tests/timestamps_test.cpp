/*
 * Checks the stamps in both directions: time point to text, text to time point, and the round trip
 * in a zone with summer time. The formatter and parser follow the process's zone, so each test
 * that expects a fixed text or instant first pins TZ through ZoneGuard. Instants are given as
 * microseconds since the epoch, which mean the same in every zone. The test on the current time
 * runs in whatever zone the machine has and so checks only the shape.
 */
#include "backend/project/timestamps.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace timestamps_test {

using namespace std::chrono;
using tsy::timestamps::local_iso;
using tsy::timestamps::parse_local_iso;

// Sets the process's zone for one test and puts the old one back afterwards. POSIX zone
// rules need no zone database on the machine.
class ZoneGuard {
public:
    // The old value is copied before setenv, which may change the storage that getenv points into.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // An unset TZ differs from an empty one, so it is removed again rather than set to "". tzset
    // is needed because localtime_r need not reread TZ by itself.
    ~ZoneGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

constexpr const char* kUtc = "UTC0";
// POSIX offsets count westwards, so -1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March to the last Sunday of October, ending at 03:00.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

system_clock::time_point at_us(long long us) { return system_clock::time_point(microseconds(us)); }

struct FormatCase {
    const char* tz;
    long long epoch_us;
    const char* expected;
};

TEST(Timestamps, FormatsLocalTimeWithMicrosecondsOnlyWhenNotZero) {
    const FormatCase cases[] = {
        {kUtc, 0, "1970-01-01T00:00:00"},
        {kUtc, 1797630242000000, "2026-12-18T21:44:02"},
        {kUtc, 1741944413589793, "2025-03-14T09:26:53.589793"},
        {kUtc, 1741944413000001, "2025-03-14T09:26:53.000001"},
        {kUtc, 1741944413100000, "2025-03-14T09:26:53.100000"},
        {kUtc, -500000, "1969-12-31T23:59:59.500000"},
        {kCet, 1797630242000000, "2026-12-18T22:44:02"},        // winter: +1
        {kCet, 1751371200000000, "2025-07-01T14:00:00"},        // summer: +2
        {kCet, 1709251199999999, "2024-03-01T00:59:59.999999"},  // day rolls over
    };
    for (const auto& c : cases) {
        // Made anew for each row, as the table mixes zones; it is undone before the next row.
        ZoneGuard zone(c.tz);
        EXPECT_EQ(local_iso(at_us(c.epoch_us)), c.expected) << c.tz << " " << c.epoch_us;
    }
}

TEST(Timestamps, CutsBelowTheMicrosecond) {
    ZoneGuard zone(kUtc);
    // The trailing 999 nanoseconds would round up to .589794, so the expected .589793 proves the
    // cut.
    const auto tp = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(1741944413589793999LL)));
    EXPECT_EQ(local_iso(tp), "2025-03-14T09:26:53.589793");
}

TEST(Timestamps, NowHasTheStoredShape) {
    const std::string now = tsy::timestamps::local_iso_now();
    // 19 characters without a fraction, 26 with "." and six digits. The assertion stops the test
    // before now[10] could read past a shorter text.
    ASSERT_TRUE(now.size() == 19 || now.size() == 26) << now;
    EXPECT_EQ(now[10], 'T');
    EXPECT_TRUE(parse_local_iso(now).has_value()) << now;
}

struct ParseCase {
    const char* text;
    // None marks a text that must be refused.
    std::optional<long long> epoch_us;  // in UTC
};

TEST(Timestamps, ParsesTheIsoFormsAndRefusesOthers) {
    ZoneGuard zone(kUtc);
    const ParseCase cases[] = {
        {"2026-12-18T21:44:02", 1797630242000000},
        {"2026-12-18 21:44:02", 1797630242000000},
        {"2025-03-14T09:26:53.589793", 1741944413589793},
        {"2025-03-14T09:26:53.589", 1741944413589000},
        {"2026-12-18", 1797552000000000},
        {"2026-12-18T21", 1797627600000000},
        {"2026-12-18T21:44", 1797630240000000},
        {"2024-02-29T23:59:59.999999", 1709251199999999},
        {"", std::nullopt},
        {"2026-12", std::nullopt},
        {"2026-1-18", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2025-02-29", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-12-18T24:00:00", std::nullopt},
        {"2026-12-18T21:60", std::nullopt},
        {"2026-12-18T21:44:60", std::nullopt},
        {"2026-12-18T21:44:02.12", std::nullopt},
        {"2026-12-18T21:44:02.1234567", std::nullopt},
        {"2026-12-18T21:44:02.", std::nullopt},
        {"2026-12-18T21:44:02Z", std::nullopt},
        {"2026-12-18T21:44:02+01:00", std::nullopt},
        {"2026-12-18X21:44:02", std::nullopt},
        {"2026-12-18T", std::nullopt},
        {"2026-12-18T21:4x", std::nullopt},
        {" 2026-12-18", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_local_iso(c.text);
        if (!c.epoch_us) {
            EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
            continue;
        }
        ASSERT_TRUE(got.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(duration_cast<microseconds>(got->time_since_epoch()).count(), *c.epoch_us)
            << c.text;
    }
}

TEST(Timestamps, ParsingReadsLocalTimeIncludingSummerTime) {
    ZoneGuard zone(kCet);
    // Winter and summer instants, none in the hour that the October change repeats, where one text
    // stands for two instants.
    const long long points[] = {1797630242000000, 1751371200000000, 1709251199999999,
                                1741944413589793};
    for (long long us : points) {
        const std::string text = local_iso(at_us(us));
        const auto back = parse_local_iso(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(duration_cast<microseconds>(back->time_since_epoch()).count(), us) << text;
    }
}

}  // namespace timestamps_test
