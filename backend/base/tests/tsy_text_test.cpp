/*
 * Runs a table of templates through tr, which fills named placeholders from a JSON object using
 * Python's formatting rules. A placeholder that has no matching field, or whose spec can't apply
 * to its value, stays in the text as written.
 */
#include "backend/base/core/tsy_text.h"

#include <gtest/gtest.h>

namespace tsy::tsy_text {
namespace tsy_text_test {

// Doubled braces stand for one literal brace, so "{{{v}}}" with v = 1 gives "{", then 1, then "}".
// 2.675 prints as 2.67 at two decimals because the nearest double lies slightly below it. The "a
// note" argument never shows up in the result.
TEST(Tr, FillsPlaceholders) {
    struct {
        const char* text;
        Json fields;
        const char* expected;
    } cases[] = {
        {"Segmenting...", Json::object(), "Segmenting..."},
        {"Frame {n} of {total}", {{"n", 3}, {"total", 10}}, "Frame 3 of 10"},
        {"{name} is {missing}", {{"name", "x"}}, "x is {missing}"},
        {"{{literal}} and {{{v}}}", {{"v", 1}}, "{literal} and {1}"},
        {"lone } and { brace {", {{"v", 1}}, "lone } and { brace {"},
        {"{a{v}", {{"v", 1}}, "{a1"},
        {"{}", {{"v", 1}}, "{}"},
        {"State transition after {engine}: {error}", {{"engine", "MEMatte"}, {"error", "boom"}},
         "State transition after MEMatte: boom"},
        {"scale (x{scale:.3f})", {{"scale", 1.23456}}, "scale (x1.235)"},
        {"{v!r} {v!s} {v}", {{"v", "a"}}, "'a' a a"},
        {"{f} {b} {n} {l}", {{"f", 1.0}, {"b", true}, {"n", nullptr}, {"l", Json::array({1, "a"})}},
         "1.0 True None [1, 'a']"},
        {"{w:>5}|{w:<5}|{w:^5}|{w:05d}", {{"w", 42}}, "   42|42   | 42  |00042"},
        {"{f:.2f} {i:.1f} {f:8.3e}", {{"f", 2.675}, {"i", 3}}, "2.67 3.0 2.675e+00"},
        {"{s:>6}|{s:.2}", {{"s", "abcd"}}, "  abcd|ab"},
        {"{f:>8}", {{"f", 1.0}}, "     1.0"},
        // A spec that does not fit the value leaves the placeholder as written.
        {"{x:d} {x!z}", {{"x", 2.5}}, "{x:d} {x!z}"},
        {"\u00e9t\u00e9 {n}", {{"n", "\u65e5"}}, "\u00e9t\u00e9 \u65e5"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr(c.text, "a note", c.fields), c.expected) << c.text;
    // Note and fields can both be left out.
    EXPECT_EQ(tr("Close other GPU applications."), "Close other GPU applications.");
}

TEST(NotText, GivesTheTextBack) { EXPECT_EQ(not_text("MEMatte"), "MEMatte"); }

}  // namespace tsy_text_test
}  // namespace tsy::tsy_text
