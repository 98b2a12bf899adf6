/*
 * Checks hex and HSV conversion, hue distance, the palette ranges and the choice of a new layer
 * colour. The allocation tests mostly replay a fixed list of draws, so both the colour and the
 * number of draws consumed can be compared exactly. Their expected colours are built with the same
 * range and hex functions that the earlier tests pin down, so a failure there can spread to them.
 * The last test uses the shared generator and can check bounds only.
 */
#include "backend/promptbench/colors.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace colors_test {

namespace pb = tsy::promptbench;
namespace rnd = tsy::random;
using Used = std::vector<std::optional<std::string>>;

TEST(Colors, ReadingHex) {
    struct Case {
        const char* text;
        double h, s, v;
    };
    // For FF6B6B the channels are 255, 107 and 107, so saturation is (255 - 107) / 255 = 148/255.
    // Letter case and the number of leading hashes make no difference, and digits after the sixth
    // are ignored.
    const Case cases[] = {
        {"#FF6B6B", 0.0, 148.0 / 255.0, 1.0},
        {"#ff6b6b", 0.0, 148.0 / 255.0, 1.0},
        {"##FF6B6B", 0.0, 148.0 / 255.0, 1.0},
        {"FF6B6B", 0.0, 148.0 / 255.0, 1.0},
        {"#000000", 0.0, 0.0, 0.0},
        {"#808080", 0.0, 0.0, 128.0 / 255.0},
        {"#00FF00", 1.0 / 3.0, 1.0, 1.0},
        {"#0000FF80", 2.0 / 3.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        auto hsv = pb::detail::hex_to_hsv(c.text);
        EXPECT_NEAR(hsv.h, c.h, 1e-12) << c.text;
        EXPECT_NEAR(hsv.s, c.s, 1e-12) << c.text;
        EXPECT_NEAR(hsv.v, c.v, 1e-12) << c.text;
    }
    for (const char* bad : {"#12", "#1234", "", "#GG0000", "#12 456"})
        EXPECT_THROW(pb::detail::hex_to_hsv(bad), tsy::ValueError) << bad;
    // Five digits are accepted although four are refused; just the absence of an error is checked.
    EXPECT_NO_THROW(pb::detail::hex_to_hsv("#12345"));
}

TEST(Colors, WritingHexAndPaletteRoundTrip) {
    // Half of 255 is 127.5, which must round up to 128, hex 80; truncation would give 7F.
    EXPECT_EQ(pb::detail::hsv_to_hex(0.0, 0.5, 1.0), "#FF8080");
    // Hue wraps by whole turns, so -0.25 and 1.75 both land on 0.75.
    for (double h : {-0.25, 0.75, 1.75}) EXPECT_EQ(pb::detail::hsv_to_hex(h, 1, 1), pb::detail::hsv_to_hex(0.75, 1, 1));
    for (auto c : pb::LAYER_COLORS) {
        auto hsv = pb::detail::hex_to_hsv(c);
        // The comparison is on text, so palette entries must be spelled as the writer spells them,
        // with a hash and capital letters.
        EXPECT_EQ(pb::detail::hsv_to_hex(hsv.h, hsv.s, hsv.v), c);
    }
    EXPECT_THROW(pb::detail::hsv_to_hex(std::numeric_limits<double>::quiet_NaN(), 0.5, 0.5), tsy::ValueError);
}

TEST(Colors, HueDistance) {
    // The straight difference is 0.9, but going round through zero is 0.1. Half a turn is the
    // largest possible distance.
    EXPECT_NEAR(pb::detail::hue_distance(0.95, 0.05), 0.1, 1e-12);
    EXPECT_EQ(pb::detail::hue_distance(0.0, 0.5), 0.5);
    EXPECT_EQ(pb::detail::hue_distance(0.2, 0.2), 0.0);
}

TEST(Colors, PaletteRanges) {
    auto sat = pb::detail::sat_range();
    auto val = pb::detail::val_range();
    EXPECT_NEAR(sat[0], 96.0 / 203.0, 1e-12);
    EXPECT_NEAR(sat[1], 178.0 / 255.0, 1e-12);
    EXPECT_NEAR(val[0], 203.0 / 255.0, 1e-12);
    EXPECT_EQ(val[1], 1.0);
    EXPECT_EQ(pb::detail::MIN_HUE_GAP, 0.05);
}

// The colour that three given draws make: hue, then saturation and value within the ranges.
std::string colour_of(double hue, double s_unit, double v_unit) {
    auto sat = pb::detail::sat_range();
    auto val = pb::detail::val_range();
    // A unit draw of 0 gives the lower end of a range and 1 the upper end.
    return pb::detail::hsv_to_hex(hue, sat[0] + (sat[1] - sat[0]) * s_unit, val[0] + (val[1] - val[0]) * v_unit);
}

TEST(Colors, AllocationWithAScriptedSource) {
    struct Case {
        const char* what;
        Used used;
        std::vector<double> draws;
        double hue;  // the hue the result must carry
        std::size_t draws_taken;
    };
    // FF6B6B has hue 0. In the second case 0.02 is too near and 0.05 is accepted, so the gap test
    // must include equality; two more draws for saturation and value make four.
    const Case cases[] = {
        {"nothing in use: first draw", {}, {0.3, 0.0, 1.0}, 0.3, 3},
        {"too close, then exactly the gap", {"#FF6B6B"}, {0.02, 0.05, 0.5, 0.5}, 0.05, 4},
        {"unreadable entries ignored", {std::nullopt, "#12", "#FF6B6B", "oops"}, {0.02, 0.05, 0.5, 0.5}, 0.05, 4},
        {"far enough at once", {"#FF6B6B", "#6B93FF"}, {0.4, 0.2, 0.7}, 0.4, 3},
    };
    for (const auto& c : cases) {
        rnd::Scripted source(c.draws);
        std::string got = pb::allocate_layer_color(c.used, &source);
        const std::size_t n = c.draws_taken;
        // Saturation and value are the last two draws taken, however many hues were rejected
        // before them.
        EXPECT_EQ(got, colour_of(c.hue, c.draws[n - 2], c.draws[n - 1])) << c.what;
        EXPECT_EQ(source.draws(), n) << c.what;
    }
}

TEST(Colors, CrowdedWheelTakesTheLargestGap) {
    // Hues in use every 0.04 of a turn: no candidate can keep 0.05 clear.
    Used used;
    // 25 steps of 0.04 fill the whole turn, so the best any hue can do is 0.02, midway between two
    // neighbours.
    for (int i = 0; i < 25; ++i) used.push_back(pb::detail::hsv_to_hex(i * 0.04, 1.0, 1.0));
    std::vector<double> draws(64, 0.001);  // gaps near 0.001
    draws[10] = 0.02;                      // the widest gap possible here
    draws[20] = 0.015;                     // smaller, later
    draws.push_back(0.25);
    draws.push_back(0.75);
    rnd::Scripted source(draws);
    std::string got = pb::allocate_layer_color(used, &source);
    // 64 hue candidates are tried, then saturation and value are drawn: 66 in all. The best
    // candidate wins, not the last one.
    EXPECT_EQ(source.draws(), 66u);
    EXPECT_EQ(got, colour_of(0.02, 0.25, 0.75));
}

TEST(Colors, NotANumberDrawsFallBackToOneMoreDraw) {
    // None of the 64 candidates is usable, so draw 65 supplies the hue and two more finish the
    // colour, 67 in total.
    std::vector<double> draws(64, std::numeric_limits<double>::quiet_NaN());
    draws.insert(draws.end(), {0.6, 0.5, 0.5});
    rnd::Scripted source(draws);
    std::string got = pb::allocate_layer_color({"#FF6B6B"}, &source);
    EXPECT_EQ(source.draws(), 67u);
    EXPECT_EQ(got, colour_of(0.6, 0.5, 0.5));
}

TEST(Colors, SharedGeneratorStaysInThePaletteRanges) {
    auto sat = pb::detail::sat_range();
    auto val = pb::detail::val_range();
    Used used;
    for (int i = 0; i < 50; ++i) {
        std::string c = pb::allocate_layer_color(used);
        auto hsv = pb::detail::hex_to_hsv(c);
        // The 0.01 margin absorbs rounding to whole channel steps. Value needs no upper check
        // because its range ends at 1.
        EXPECT_GE(hsv.s, sat[0] - 0.01) << c;
        EXPECT_LE(hsv.s, sat[1] + 0.01) << c;
        EXPECT_GE(hsv.v, val[0] - 0.01) << c;
        // Each result joins the used list, so later rounds run on an ever more crowded wheel.
        used.push_back(c);
    }
}

}  // namespace colors_test
