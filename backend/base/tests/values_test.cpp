/*
 * Runs tables of inputs through the value helpers and compares truth, conversion to integers and
 * floats, printed form, stripping and rounding with fixed results. The tests share no state and
 * can run in any order; within one, a loop takes the rows in turn and attaches the row's input to
 * a failed check. Where a conversion has a throwing, an optional and a fallback form, the same
 * inputs go through the forms together, so that they cannot drift apart in what they accept.
 */
#include "backend/base/core/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "backend/base/core/errors.h"

namespace tsy::values {
namespace values_test {

// A list or record is judged by whether it holds anything, not by what it holds: [0] and {"a":
// null} are true though their contents are false. Text follows the same idea, so "0" is true while
// the number 0 is false in its signed, unsigned and floating forms. NaN counts as true, since it
// does not equal zero.
TEST(Truthy, FollowsTheUsualTruthTable) {
    struct {
        Json value;
        bool expected;
    } cases[] = {
        {Json(nullptr), false},    {Json(false), false},        {Json(true), true},
        {Json(0), false},          {Json(-3), true},            {Json(0u), false},
        {Json(0.0), false},        {Json(-0.0), false},         {Json(0.5), true},
        {Json(std::nan("")), true}, {Json(""), false},          {Json("0"), true},
        {Json::array(), false},    {Json::array({0}), true},    {Json::object(), false},
        {Json::object({{"a", nullptr}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

// Fractions are cut toward zero: -2.9 gives -2, where rounding down would give -3. Text may have
// white space around it, a sign, leading zeros and single underscores between digits. INT64_MIN
// has no positive counterpart in 64 bits, so code that read its digits as a signed positive number
// and negated it afterwards would overflow.
TEST(ToInt, Conversions) {
    struct {
        Json value;
        std::int64_t expected;
    } cases[] = {
        {Json(true), 1},
        {Json(false), 0},
        {Json(42), 42},
        {Json(std::uint64_t{9223372036854775807ULL}), INT64_MAX},
        {Json(2.9), 2},
        {Json(-2.9), -2},
        {Json(-0.0), 0},
        {Json(" 12 "), 12},
        {Json("\t+7\n"), 7},
        {Json("-15"), -15},
        {Json("007"), 7},
        {Json("1_000"), 1000},
        {Json("\u00a012\u3000"), 12},  // wide white space is white space too
        {Json("-9223372036854775808"), INT64_MIN},
        {Json("9223372036854775807"), INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(to_int(c.value), c.expected) << c.value.dump();
}

// A map's keys are read as whole numbers straight from their text; plain digits take a
// short road that must agree with the full grammar at its edges (a lone sign, eighteen
// and nineteen digits, the 64-bit limits) and refuse what the grammar refuses.
TEST(IntOfText, ReadsAKeysTextAsToIntReadsTheSameText) {
    // Eighteen digits fit whatever they are, since 999999999999999999 is below
    // 9223372036854775807. At nineteen the value and the sign decide: 9223372036854775808 is
    // refused alone but accepted with a minus.
    struct {
        const char* text;
        std::optional<std::int64_t> expected;  // none: refused with ValueError
    } cases[] = {
        {"12", 12},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"-15", -15},
        {"999999999999999999", 999999999999999999},
        {"-999999999999999999", -999999999999999999},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {" 5", 5},
        {"+5", 5},
        {"1_000", 1000},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"--1", std::nullopt},
        {"12a", std::nullopt},
        {"1-2", std::nullopt},
        {"1.0", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared as optionals, a refused text matches only an empty result, so a lone sign read
        // as 0 would fail here.
        EXPECT_EQ(try_int_of_text(c.text), c.expected);
        if (c.expected) EXPECT_EQ(int_of_text(c.text), *c.expected);
        else EXPECT_THROW(int_of_text(c.text), ValueError);
    }
}

// Digits may be absent on one side of the point but not on both, and underscores may also join the
// digits of an exponent: "-1_0.5e1_0" is -10.5 times ten to the tenth. A number out of range is no
// error here, unlike in to_int: 1e400 becomes infinity and 1e-400 becomes zero.
TEST(ToFloat, Conversions) {
    struct {
        Json value;
        double expected;
    } cases[] = {
        {Json(true), 1.0},          {Json(3), 3.0},           {Json(2.5), 2.5},
        {Json("1.5"), 1.5},         {Json(" 2 "), 2.0},       {Json("1e3"), 1000.0},
        {Json(".5"), 0.5},          {Json("5."), 5.0},        {Json("5.e3"), 5000.0},
        {Json("-1_0.5e1_0"), -10.5e10}, {Json(" inf "), HUGE_VAL}, {Json("-Infinity"), -HUGE_VAL},
        {Json("+INF"), HUGE_VAL},   {Json("1e400"), HUGE_VAL}, {Json("1e-400"), 0.0},
        {Json("0.1"), 0.1},
    };
    // The comparison is exact on purpose: "0.1" must give the very double the compiler makes of
    // 0.1, not a neighbour one bit away.
    for (const auto& c : cases) EXPECT_EQ(to_float(c.value), c.expected) << c.value.dump();
    // NaN equals nothing, itself included, so these inputs cannot be rows of the table above.
    EXPECT_TRUE(std::isnan(to_float(Json("nan"))));
    EXPECT_TRUE(std::isnan(to_float(Json(" -NaN"))));
}

// ValueError means the kind of value is acceptable but its content is not, as with "1.5" for an
// integer; TypeError means null, a list or a record, which is never read as a number. The messages
// are compared whole and quote the text before stripping, so ' 1.5 ' keeps its spaces.
TEST(Conversions, ErrorsCarryTheirTypeAndText) {
    enum Kind { Value, Type };
    struct {
        // Chooses the family under test: to_int, try_int and to_int_or, or their float
        // counterparts.
        bool as_int;
        Json value;
        Kind kind;
        const char* message;
    } cases[] = {
        {true, Json("1.5"), Value, "'1.5' is not a whole number"},
        {true, Json(" 1.5 "), Value, "' 1.5 ' is not a whole number"},
        {true, Json(""), Value, "'' is not a whole number"},
        {true, Json("1__0"), Value, "'1__0' is not a whole number"},
        {true, Json("_1"), Value, "'_1' is not a whole number"},
        {true, Json("0x10"), Value, "'0x10' is not a whole number"},
        {true, Json("- 5"), Value, "'- 5' is not a whole number"},
        {true, Json("it's"), Value, "\"it's\" is not a whole number"},
        {true, Json(std::nan("")), Value, "NaN is not a whole number"},
        {true, Json(HUGE_VAL), Value, "infinity is not a whole number"},
        {true, Json(1e19), Value, "the number is too large for a whole number of 64 bits"},
        {true, Json("9223372036854775808"), Value, "the number is too large for a whole number of 64 bits"},
        {true, Json(nullptr), Type, "a whole number is wanted, not null"},
        {true, Json::array({1}), Type, "a whole number is wanted, not a list"},
        {true, Json::object(), Type, "a whole number is wanted, not a record"},
        {false, Json(""), Value, "'' is not a number"},
        {false, Json("1_"), Value, "'1_' is not a number"},
        {false, Json("1._5"), Value, "'1._5' is not a number"},
        {false, Json("."), Value, "'.' is not a number"},
        {false, Json("1e"), Value, "'1e' is not a number"},
        {false, Json("infinit"), Value, "'infinit' is not a number"},
        {false, Json("0x1p3"), Value, "'0x1p3' is not a number"},
        {false, Json::object(), Type, "a number is wanted, not a record"},
        {false, Json(nullptr), Type, "a number is wanted, not null"},
    };
    for (const auto& c : cases) {
        try {
            if (c.as_int)
                to_int(c.value);
            else
                to_float(c.value);
            // Reached only when the conversion returned a value; without it a row that raises
            // nothing would pass unnoticed.
            ADD_FAILURE() << "no error: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(c.kind, Value) << c.message;
            EXPECT_STREQ(e.what(), c.message);
        } catch (const TypeError& e) {
            EXPECT_EQ(c.kind, Type) << c.message;
            EXPECT_STREQ(e.what(), c.message);
        }
        // The forms that do not throw must absorb both kinds of error: null and "1.5" alike give
        // no integer, and the fallback comes back instead. No row spells -1, so that result can
        // only be the fallback.
        if (c.as_int) {
            EXPECT_FALSE(try_int(c.value));
            EXPECT_EQ(to_int_or(c.value, -1), -1);
        } else {
            EXPECT_FALSE(try_float(c.value));
            EXPECT_EQ(to_float_or(c.value, -1.0), -1.0);
        }
    }
    EXPECT_EQ(try_int(Json("3")), 3);
    EXPECT_EQ(to_float_or(Json("2.5"), 0.0), 2.5);
}

TEST(Repr, Strings) {
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"a'b", "\"a'b\""},
        {"a\"b", "'a\"b'"},
        {"a'b\"c", "'a\\'b\"c'"},
        {"\x07\x7f\u0080\u00a0\u00e9\u65e5\U0001F600\t\n\r\\",
         "'\\x07\\x7f\\x80\\xa0\u00e9\u65e5\U0001F600\\t\\n\\r\\\\'"},
        {"\x1b[0m", "'\\x1b[0m'"},
        {"\u2028\u200b\ufeff", "'\\u2028\\u200b\\ufeff'"},
        {"\U000E0001", "'\\U000e0001'"},
        {"\ufffd", "'\ufffd'"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.text), c.expected) << c.text;
    // A C string ends at its first zero byte, so this case needs an explicit length of 3 and
    // cannot sit in the table.
    EXPECT_EQ(repr(std::string("a\0b", 3)), "'a\\x00b'");
}

// The two forms differ only for a bare string, which str leaves unquoted; strings inside a list or
// record are quoted in both. A whole float keeps its ".0", which tells 1.0 from the integer 1.
TEST(Repr, ValuesAndTuples) {
    struct {
        Json value;
        const char* repr_form;
        const char* str_form;
    } cases[] = {
        {Json(nullptr), "None", "None"},
        {Json(true), "True", "True"},
        {Json(false), "False", "False"},
        {Json(1.0), "1.0", "1.0"},
        {Json(1e-05), "1e-05", "1e-05"},
        {Json(-7), "-7", "-7"},
        {Json("a"), "'a'", "a"},
        {Json::parse(R"([1, "a", null, true, 1.0, [], {}, {"k": [2.5]}])"),
         "[1, 'a', None, True, 1.0, [], {}, {'k': [2.5]}]",
         "[1, 'a', None, True, 1.0, [], {}, {'k': [2.5]}]"},
        {Json::parse(R"({"b": 1, "it's": "x"})"), "{'b': 1, \"it's\": 'x'}",
         "{'b': 1, \"it's\": 'x'}"},
        {Json::array({std::nan(""), HUGE_VAL}), "[nan, inf]", "[nan, inf]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repr(c.value), c.repr_form);
        EXPECT_EQ(str(c.value), c.str_form);
    }
    EXPECT_EQ(tuple_repr({}), "()");
    // The comma after a single element tells a tuple of one from a value in parentheses.
    EXPECT_EQ(tuple_repr({Json(1)}), "(1,)");
    EXPECT_EQ(tuple_repr({Json(1), Json("a"), Json(2.0)}), "(1, 'a', 2.0)");
    EXPECT_EQ(bool_str(true), "True");
    EXPECT_EQ(bool_str(false), "False");
}

TEST(StripLower, CutsWhiteSpaceAtBothEndsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {" \t\n\v\f\r", ""}, {"  RunPod_Pod \n", "runpod_pod"}, {"A b\tC", "a b\tc"}, {"abc", "abc"},
    };
    // The input is printed through repr so that tabs and line ends can be seen in a failure.
    for (const auto& [text, expected] : cases) EXPECT_EQ(strip_lower(text), expected) << repr(text);
}

// Unlike strip_lower this keeps the case. The ends have to be read as whole UTF-8 characters:
// U+00A0 is the two bytes C2 A0, and cutting single bytes could leave half a character behind.
TEST(Strip, CutsEveryWhiteSpaceCharacterAtBothEnds) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" \t\n\v\f\r\x1c\x1d\x1e\x1f", ""},
        {"  Ab c \n", "Ab c"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u0085\u00a0", "x"},
        {"\u00a0a\u00a0b\u00a0", "a\u00a0b"},     // inner white space stays
        {"\u200bx\u200b", "\u200bx\u200b"},        // a zero-width space is no white space
        {"\u00e9 ", "\u00e9"},                     // a letter whose last byte follows a lead byte
        {" \xff ", "\xff"},                         // malformed bytes stay, ASCII space is cut
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(strip(text), expected) << repr(text);
}

// Ties go to the even neighbour, so 1.5 and 2.5 both give 2. Adding 0.5 and rounding down would
// fail two more rows: 0.49999999999999994 plus 0.5 becomes 1.0 in a double, and 4503599627370497
// plus 0.5 becomes 4503599627370498.
TEST(Rounding, HalfToEven) {
    struct {
        double x;
        double expected;
    } cases[] = {
        {0.5, 0.0},   {1.5, 2.0},  {2.5, 2.0},   {-0.5, 0.0},  {-1.5, -2.0}, {-2.5, -2.0},
        {3.7, 4.0},   {-3.7, -4.0}, {0.49999999999999994, 0.0},
        {4503599627370497.0, 4503599627370497.0}, {1e300, 1e300},
    };
    for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x), c.expected) << c.x;
    EXPECT_THROW(round_half_even(std::nan("")), ValueError);
    EXPECT_THROW(round_half_even(-HUGE_VAL), ValueError);
}

TEST(Rounding, PixelIndexChecksTheRangeBeforeConverting) {
    // An axis of 100 pixels. Values beyond any integer type must stay outside, not wrap
    // onto pixel 0.
    struct {
        double x;
        // None when the rounded position is off the axis: -0.5 rounds to 0 and is inside, -0.51
        // rounds to -1 and is not, and 99.5 ties to the even 100, one past the last pixel.
        std::optional<int> index;
        // The same position clamped to 0..99 instead of refused.
        int held;
    } cases[] = {
        {0.0, 0, 0},        {-0.5, 0, 0},        {-0.51, std::nullopt, 0}, {99.4, 99, 99},
        {99.5, std::nullopt, 99}, {100.0, std::nullopt, 99}, {2.5, 2, 2},   {5000.0, std::nullopt, 99},
        {1e19, std::nullopt, 99}, {-1e19, std::nullopt, 0}, {1e308, std::nullopt, 99},
        {-1e308, std::nullopt, 0}, {9.3e18, std::nullopt, 99}, {-9.3e18, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pixel_index(c.x, 100), c.index) << c.x;
        EXPECT_EQ(held_pixel_index(c.x, 100), c.held) << c.x;
    }
    // An axis of no pixels has no index, yet the held form still returns 0, so its result names a
    // real pixel only when the size is above zero.
    EXPECT_EQ(pixel_index(0.0, 0), std::nullopt);
    EXPECT_EQ(held_pixel_index(7.0, 0), 0);
    EXPECT_THROW(pixel_index(std::nan(""), 100), ValueError);
    // Infinity is an error even for the clamping form; it is not held to the last pixel.
    EXPECT_THROW(held_pixel_index(HUGE_VAL, 100), ValueError);
}

// Rounding follows the value the double really holds. 2.675 is stored slightly below itself and
// gives 2.67, while multiplying by 100 first would land on exactly 267.5 and give 2.68. 0.125 and
// 0.375 are stored exactly, so they are true ties and go to the even digit.
TEST(Rounding, ToPlacesOnTheExactDecimalValue) {
    struct {
        double x;
        // Negative counts round to the left of the point: with -2, 1250 lies midway between 1200
        // and 1300 and goes to the even 1200, and 1350 goes to 1400.
        int ndigits;
        double expected;
    } cases[] = {
        {2.675, 2, 2.67},    {0.125, 2, 0.12},      {0.375, 2, 0.38},     {1.5, 0, 2.0},
        {2.5, 0, 2.0},       {1234.5, -2, 1200.0},  {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
        {5.0, -1, 0.0},      {15.0, -1, 20.0},      {0.5, -1, 0.0},       {51.0, -2, 100.0},
        {1e-320, 320, 1e-320}, {123.456, 400, 123.456}, {123.456, -400, 0.0}, {1.005, 2, 1.0},
        {0.285, 2, 0.28},    {-2.675, 2, -2.67},    {999.5, 0, 1000.0},   {99999.0, -5, 100000.0},
        {49999.0, -5, 0.0},  {50000.0, -5, 0.0},    {150000.0, -5, 200000.0}, {0.1, 1, 0.1},
        {1e300, -299, 1e300}, {5e-324, 323, 0.0},   {5e-324, 324, 5e-324},
    };
    for (const auto& c : cases)
        EXPECT_EQ(round_to(c.x, c.ndigits), c.expected) << c.x << " to " << c.ndigits;
    // The sign of a zero result is kept.
    EXPECT_TRUE(std::signbit(round_to(-0.4, 0)));
    // Minus zero equals zero, so EXPECT_EQ could not see a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(round_to(-1e-9, 2)));
    // NaN and infinity pass through unchanged here, whereas round_half_even throws on them.
    EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
    EXPECT_EQ(round_to(HUGE_VAL, 2), HUGE_VAL);
    try {
        // Rounded to a multiple of 1e308 the largest double would become 2e308, which no double
        // can hold.
        round_to(1.7976931348623157e308, -308);
        FAIL() << "no overflow";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "rounded value too large to represent");
    }
}

}  // namespace values_test
}  // namespace tsy::values
