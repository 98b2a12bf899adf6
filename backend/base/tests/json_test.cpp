/*
 * Checks the JSON writer and reader against fixed texts and against each other. Tables pin the
 * exact bytes of each layout and the exact message and position for malformed input, while round
 * trips cover random doubles, bytes that are not UTF-8 and deeply nested values. The deep values
 * are built without recursion and handled on threads with a small, chosen stack, so code that
 * needs too much stack per level crashes the test. One test also runs a parse while another thread
 * is held inside dlopen.
 */
#include "backend/base/core/json.h"
#include "backend/base/core/json_bounds.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/tests/support.h"

namespace tsy::json {
namespace json_test {

// Built with nlohmann's own parser so that the writer is checked against an independent
// reading of the document.
const char* kDocText =
    R"({"name": "clip", "frames": [1, 2.5, -3, 1e-05, 1e+16], "nested": {"empty_list": [],)"
    R"( "empty_obj": {}, "flag": true, "none": null, "deep": [[1, [2]], {"k": [3]}]},)"
    R"( "text": "\u00e9\u65e5\u672c\ud83d\ude00\u007f\u0001\u001f\n\t\r\b\f\"\\/", "Zed": 0,)"
    R"( "alpha": -0.0})";

// Each call parses the text anew, so no test can see a change another made to the value.
Json doc() { return Json::parse(kDocText); }

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct DumpCase {
    const char* name;
    DumpOptions options;
    const char* expected;
};

const DumpCase kDumpCases[] = {
    {"default", {},
     R"({"name": "clip", "frames": [1, 2.5, -3, 1e-05, 1e+16], "nested": {"empty_list": [], )"
     R"("empty_obj": {}, "flag": true, "none": null, "deep": [[1, [2]], {"k": [3]}]}, )"
     R"("text": "\u00e9\u65e5\u672c\ud83d\ude00\u007f\u0001\u001f\n\t\r\b\f\"\\/", "Zed": 0, )"
     R"("alpha": -0.0})"},
    {"indent2", {.indent = 2},
     R"({
  "name": "clip",
  "frames": [
    1,
    2.5,
    -3,
    1e-05,
    1e+16
  ],
  "nested": {
    "empty_list": [],
    "empty_obj": {},
    "flag": true,
    "none": null,
    "deep": [
      [
        1,
        [
          2
        ]
      ],
      {
        "k": [
          3
        ]
      }
    ]
  },
  "text": "\u00e9\u65e5\u672c\ud83d\ude00\u007f\u0001\u001f\n\t\r\b\f\"\\/",
  "Zed": 0,
  "alpha": -0.0
})"},
    {"indent1_utf8", {.indent = 1, .ensure_ascii = false},
     "{\n"
     " \"name\": \"clip\",\n"
     " \"frames\": [\n  1,\n  2.5,\n  -3,\n  1e-05,\n  1e+16\n ],\n"
     " \"nested\": {\n"
     "  \"empty_list\": [],\n  \"empty_obj\": {},\n  \"flag\": true,\n  \"none\": null,\n"
     "  \"deep\": [\n   [\n    1,\n    [\n     2\n    ]\n   ],\n   {\n    \"k\": [\n     3\n"
     "    ]\n   }\n  ]\n"
     " },\n"
     " \"text\": \"\u00e9\u65e5\u672c\U0001F600\x7f\\u0001\\u001f\\n\\t\\r\\b\\f\\\"\\\\/\",\n"
     " \"Zed\": 0,\n"
     " \"alpha\": -0.0\n"
     "}"},
    {"indent0",
     {.indent = 0},
     "{\n\"name\": \"clip\",\n\"frames\": [\n1,\n2.5,\n-3,\n1e-05,\n1e+16\n],\n\"nested\": {\n"
     "\"empty_list\": [],\n\"empty_obj\": {},\n\"flag\": true,\n\"none\": null,\n\"deep\": [\n"
     "[\n1,\n[\n2\n]\n],\n{\n\"k\": [\n3\n]\n}\n]\n},\n"
     R"("text": "\u00e9\u65e5\u672c\ud83d\ude00\u007f\u0001\u001f\n\t\r\b\f\"\\/",)"
     "\n\"Zed\": 0,\n\"alpha\": -0.0\n}"},
    {"utf8", {.ensure_ascii = false},
     R"({"name": "clip", "frames": [1, 2.5, -3, 1e-05, 1e+16], "nested": {"empty_list": [], )"
     R"("empty_obj": {}, "flag": true, "none": null, "deep": [[1, [2]], {"k": [3]}]}, )"
     "\"text\": \"\u00e9\u65e5\u672c\U0001F600\x7f\\u0001\\u001f\\n\\t\\r\\b\\f\\\"\\\\/\", "
     R"("Zed": 0, "alpha": -0.0})"},
    {"sort_keys", {.sort_keys = true},
     R"({"Zed": 0, "alpha": -0.0, "frames": [1, 2.5, -3, 1e-05, 1e+16], "name": "clip", )"
     R"("nested": {"deep": [[1, [2]], {"k": [3]}], "empty_list": [], "empty_obj": {}, )"
     R"("flag": true, "none": null}, )"
     R"("text": "\u00e9\u65e5\u672c\ud83d\ude00\u007f\u0001\u001f\n\t\r\b\f\"\\/"})"},
    {"compact", {.item_separator = ",", .key_separator = ":"},
     R"({"name":"clip","frames":[1,2.5,-3,1e-05,1e+16],"nested":{"empty_list":[],)"
     R"("empty_obj":{},"flag":true,"none":null,"deep":[[1,[2]],{"k":[3]}]},)"
     R"("text":"\u00e9\u65e5\u672c\ud83d\ude00\u007f\u0001\u001f\n\t\r\b\f\"\\/","Zed":0,)"
     R"("alpha":-0.0})"},
};

class DumpsDocument : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpsDocument, WritesTheStoredLayoutByteForByte) {
    EXPECT_EQ(dumps(doc(), GetParam().options), GetParam().expected);
}

// The lambda names each test after its case, so a failure shows as indent2 and not as a bare
// index.
INSTANTIATE_TEST_SUITE_P(Layouts, DumpsDocument, ::testing::ValuesIn(kDumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dumps, EmptyContainersAndScalarsAtTopLevel) {
    struct {
        Json value;
        DumpOptions options;
        const char* expected;
    } cases[] = {
        {Json::array(), {}, "[]"},
        {Json::object(), {.indent = 2}, "{}"},
        {Json(nullptr), {}, "null"},
        {Json(true), {}, "true"},
        {Json("x\x7f"), {}, "\"x\\u007f\""},
        {Json(std::int64_t{-9223372036854775807LL - 1}), {}, "-9223372036854775808"},
        {Json(std::uint64_t{18446744073709551615ULL}), {}, "18446744073709551615"},
        {Json::parse(R"({"a": [], "b": {}})"), {.indent = 2}, "{\n  \"a\": [],\n  \"b\": {}\n}"},
        // A byte that is not UTF-8 is written as the lone surrogate that stands for it, in
        // both modes, so the written text is UTF-8 and the byte comes back.
        {Json("a\xff" "b"), {}, "\"a\\udcffb\""},
        {Json("a\xff" "b"), {.ensure_ascii = false}, "\"a\\udcffb\""},
        {Json("Sz\xe9ne/\u00e9"), {.ensure_ascii = false}, "\"Sz\\udce9ne/\u00e9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(dumps(c.value, c.options), c.expected);
}

// The form depends on the decimal exponent: from -4 to 15 the number is positional, outside that
// scientific. So 0.0001 stays as it is but 0.00001 becomes 1e-05, and 9999999999999998.0 stays
// while 1e16 becomes 1e+16. Whole numbers keep ".0", which makes them read back as floats, and
// exponents have a sign and at least two digits.
TEST(FloatRepr, ShortestDigitsWithPositionalOrScientificForm) {
    struct {
        double value;
        const char* expected;
    } cases[] = {
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {1.5e-07, "1.5e-07"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.30000000000000004, "0.30000000000000004"},
        {123.456, "123.456"},
        {12345678.9, "12345678.9"},
        {-1.5e300, "-1.5e+300"},
        {1e100, "1e+100"},
        {1.2345e20, "1.2345e+20"},
        {std::nan(""), "nan"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_repr(c.value), c.expected);
        // For the other values the two differ: float_repr gives nan and inf, while dumps writes
        // the tokens NaN and Infinity.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(dumps(Json(c.value)), c.expected);
        }
    }
}

TEST(Floats, RoundTripBitForBit) {
    // The fixed seed makes a failure repeatable. Random bit patterns, unlike random values in a
    // range, reach tiny, huge and subnormal numbers alike.
    std::mt19937_64 rng(20240611);
    for (int k = 0; k < 20000; ++k) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Patterns with all eleven exponent bits set are infinities or NaN, about 1 in 2048, so
        // roughly ten of the 20000 are skipped.
        if (!std::isfinite(d)) continue;
        const std::string text = dumps(Json(d));
        const Json back = loads(text);
        // A float written without a point or exponent would come back as an integer, which this
        // catches before the value is compared.
        ASSERT_TRUE(back.is_number_float()) << text;
        const double r = back.get<double>();
        std::uint64_t rbits;
        std::memcpy(&rbits, &r, sizeof r);
        // Comparing bits, not doubles, also tells -0.0 from 0.0, which compare equal as numbers.
        ASSERT_EQ(rbits, bits) << text;
    }
}

// 1e400 is beyond the largest double, about 1.8e308, and is read as infinity, not refused. It is
// then written as Infinity, so this text does not come back as it was.
TEST(NonFinite, ReadAndWrittenAsTokens) {
    const Json v = loads("[NaN, Infinity, -Infinity, 1e400, -1e400]");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), HUGE_VAL);
    EXPECT_EQ(v[2].get<double>(), -HUGE_VAL);
    EXPECT_EQ(v[3].get<double>(), HUGE_VAL);
    EXPECT_EQ(v[4].get<double>(), -HUGE_VAL);
    EXPECT_EQ(dumps(v), "[NaN, Infinity, -Infinity, Infinity, -Infinity]");
}

// The message depends on the layout: with an indent the offending value is appended, as in ":
// -inf", while the one-line form leaves it out. Both are compared in full, so joining the two
// paths of the writer would show here.
TEST(NonFinite, RefusedWhenNotAllowed) {
    struct {
        Json value;
        DumpOptions options;
        const char* message;
    } cases[] = {
        {Json(std::nan("")), {.allow_nan = false}, "Out of range float values are not JSON compliant"},
        {Json::array({HUGE_VAL}), {.allow_nan = false},
         "Out of range float values are not JSON compliant"},
        {Json::array({-HUGE_VAL}), {.indent = 1, .allow_nan = false},
         "Out of range float values are not JSON compliant: -inf"},
        {Json(std::nan("")), {.indent = 1, .allow_nan = false},
         "Out of range float values are not JSON compliant: nan"},
    };
    for (const auto& c : cases) {
        try {
            dumps(c.value, c.options);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Turning the option off affects non-finite values only.
    EXPECT_EQ(dumps(Json(1.5), {.allow_nan = false}), "1.5");
}

// pos counts code points from 0 over the whole text, while the line and column in the message
// count from 1. In "[1 2]" the missing comma is noticed at pos 3, which is column 4.
struct ErrorCase {
    const char* text;
    const char* message;
    std::size_t pos;
};

// Positions follow a few rules. An unterminated string is reported at its opening quote, not where
// the text ends. A number takes the longest valid prefix, so "01" is 0 followed by extra data at
// 1, and "[1e]" is 1 followed by a missing comma at 2. In the three-line case the second line
// break is character 11 and the stray 2 is character 18, hence column 18 - 11 = 7. A malformed
// byte counts as one character.
const ErrorCase kErrorCases[] = {
    {"", "Expecting value: line 1 column 1 (char 0)", 0},
    {"   ", "Expecting value: line 1 column 4 (char 3)", 3},
    {"nul", "Expecting value: line 1 column 1 (char 0)", 0},
    {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)", 3},
    {"[1,]", "Expecting value: line 1 column 4 (char 3)", 3},
    {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)", 5},
    {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)", 8},
    {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", 1},
    {"[", "Expecting value: line 1 column 2 (char 1)", 1},
    {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", 1},
    {"{\"a\": }", "Expecting value: line 1 column 7 (char 6)", 6},
    {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)", 0},
    {"\"a\x01" "b\"", "Invalid control character at: line 1 column 3 (char 2)", 2},
    {"\"\t\"", "Invalid control character at: line 1 column 2 (char 1)", 1},
    {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)", 1},
    {"\"\\u12x4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)", 2},
    {"\"\\u123", "Invalid \\uXXXX escape: line 1 column 3 (char 2)", 2},
    {"\"\\ud800\\u12x4\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)", 8},
    {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)", 0},
    {"\"abc\\\"", "Unterminated string starting at: line 1 column 1 (char 0)", 0},
    {"1 2", "Extra data: line 1 column 3 (char 2)", 2},
    {"01", "Extra data: line 1 column 2 (char 1)", 1},
    {"1.", "Extra data: line 1 column 2 (char 1)", 1},
    {"{\"a\": 1}}", "Extra data: line 1 column 9 (char 8)", 8},
    {"-", "Expecting value: line 1 column 1 (char 0)", 0},
    {"-Infinit", "Expecting value: line 1 column 1 (char 0)", 0},
    {"nan", "Expecting value: line 1 column 1 (char 0)", 0},
    {"[-]", "Expecting value: line 1 column 2 (char 1)", 1},
    {"[1e]", "Expecting ',' delimiter: line 1 column 3 (char 2)", 2},
    {"[.5]", "Expecting value: line 1 column 2 (char 1)", 1},
    {"[+1]", "Expecting value: line 1 column 2 (char 1)", 1},
    {"[0x10]", "Expecting ',' delimiter: line 1 column 3 (char 2)", 2},
    {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)", 5},
    {"{\"a\": 1", "Expecting ',' delimiter: line 1 column 8 (char 7)", 7},
    {"{\"a\"", "Expecting ':' delimiter: line 1 column 5 (char 4)", 4},
    {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)", 7},
    {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (byte-order mark) before the document: line 1 column 1 (char 0)", 0},
    {"\x0c" "1", "Expecting value: line 1 column 1 (char 0)", 0},
    // Lines and columns after line breaks; positions count code points, not bytes.
    {"{\n  \"a\": 1,\n  \"b\" 2\n}", "Expecting ':' delimiter: line 3 column 7 (char 18)", 18},
    {"[\n\n   tru]", "Expecting value: line 3 column 4 (char 6)", 6},
    {"[\"\u65e5\u672c\", x]", "Expecting value: line 1 column 8 (char 7)", 7},
    {"[\"\xff\", x]", "Expecting value: line 1 column 7 (char 6)", 6},
};

class LoadsError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoadsError, ReportsTheParserTextAndPosition) {
    // The entry is passed as a C string, so a text with a NUL byte inside would be cut short there
    // and can't be tested through this table.
    const ErrorCase& c = GetParam();
    try {
        loads(c.text);
        FAIL() << "accepted: " << c.text;
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.pos(), c.pos);
        EXPECT_STREQ(e.type_name(), "JSONDecodeError");
    }
}

// With no name generator the cases are numbered by their place in the table, so an entry put in
// the middle shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Texts, LoadsError, ::testing::ValuesIn(kErrorCases));

// Integers stay exact from INT64_MIN to UINT64_MAX; one step past either end they become doubles
// and lose digits. Any fraction or exponent makes a float, so 1E2 is written back as 100.0. The
// integer -0 loses its sign and -0.0 keeps it.
TEST(Loads, ScalarsAndNumberKinds) {
    const Json v = loads(
        " \t\n\r[0, -0, 7, 9223372036854775807, -9223372036854775808, 18446744073709551615,"
        " 18446744073709551616, -9223372036854775809, 1E2, 1.5e+3, -0.0, 2.5, true, false,"
        " null] \r\n");
    // Asserted before the indexing below, since reading past the end of a const array is undefined
    // behaviour.
    ASSERT_EQ(v.size(), 15u);
    EXPECT_TRUE(v[0].is_number_integer());
    EXPECT_EQ(v[1].get<std::int64_t>(), 0);
    EXPECT_TRUE(v[1].is_number_integer());
    EXPECT_EQ(v[3].get<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(v[4].get<std::int64_t>(), INT64_MIN);
    // is_number_integer is true for unsigned values too, so this is the narrower check that the
    // value was not squeezed into a signed integer.
    EXPECT_TRUE(v[5].is_number_unsigned());
    EXPECT_EQ(v[5].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(v[6].is_number_float());
    EXPECT_EQ(v[6].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(v[7].is_number_float());
    EXPECT_TRUE(v[8].is_number_float());
    EXPECT_EQ(v[8].get<double>(), 100.0);
    EXPECT_EQ(v[9].get<double>(), 1500.0);
    // The sign bit is tested because -0.0 == 0.0 holds and would hide a lost sign.
    EXPECT_TRUE(std::signbit(v[10].get<double>()));
    EXPECT_EQ(dumps(v),
              "[0, 0, 7, 9223372036854775807, -9223372036854775808, 18446744073709551615, "
              "1.8446744073709552e+19, -9.223372036854776e+18, 100.0, 1500.0, -0.0, 2.5, true, "
              "false, null]");
}

TEST(Loads, StringEscapes) {
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u65E5")", "\u00e9\u65e5"},
        {R"("\ud83d\ude00")", "\U0001F600"},
        {R"("\ud800")", "\xef\xbf\xbd"},              // lone high surrogate
        {R"("\udc00x")", "\xef\xbf\xbdx"},            // lone low surrogate that stands for no byte
        {R"("\udc7f")", "\xef\xbf\xbd"},
        {R"("Sz\udce9ne")", "Sz\xe9ne"},                // a byte kept from a name not in UTF-8
        {R"("\udc80\udcff")", "\x80\xff"},
        {R"("\ud800\udce9")", "\U000100e9"},          // a pair is a character, not a byte
        {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},    // high surrogate, then no low one
        {R"("\ud800\\")", "\xef\xbf\xbd\\"},
        {"\"\u00e9\x7f\"", "\u00e9\x7f"},
        {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},       // malformed byte read leniently
    };
    for (const auto& c : cases) EXPECT_EQ(loads(c.text).get<std::string>(), c.expected) << c.text;
}

// Any bytes a path can hold go through a document and back unchanged, as keys and as
// values, and well-formed UTF-8 is written as it always was.
TEST(Loads, BytesThatAreNotUtf8RoundTrip) {
    const std::string cases[] = {
        "/mnt/show/Sz\xe9ne/plate.0001.exr",
        "Projekte_\xe9",
        "\xed\xa0\x80",          // an encoded surrogate is three bytes, not a character
        "\xf0\x9f\x98",          // a character cut short
        "\xc3\xa9\xe9\xc3",     // good, bad, cut short
        std::string("\x80\xff\x01", 3),
    };
    for (const std::string& bytes : cases) {
        for (const bool ascii : {true, false}) {
            Json doc = Json::object();
            // The same bytes serve as key and as value, so escaping that treated the two
            // differently would fail on one of them.
            doc[bytes] = Json::array({bytes});
            const std::string text = dumps(doc, {.ensure_ascii = ascii});
            EXPECT_TRUE(is_valid_utf8(text)) << text;
            const Json back = loads(text);
            // Fatal on purpose: with no member, begin() would not refer to anything and the lines
            // below could not read it.
            ASSERT_EQ(back.size(), 1u) << text;
            EXPECT_EQ(back.begin().key(), bytes) << text;
            EXPECT_EQ(back.begin().value().at(0).get<std::string>(), bytes) << text;
        }
    }
    EXPECT_EQ(dumps(Json("/show/Sc\u00e8ne")), "\"/show/Sc\\u00e8ne\"");
    EXPECT_EQ(dumps(Json("/show/Sc\u00e8ne"), {.ensure_ascii = false}), "\"/show/Sc\u00e8ne\"");
}

// A repeated key replaces the value where the key first stood: a, b, a gives a = 3 and then b = 2,
// not b first.
TEST(Loads, KeyOrderKeptAndRepeatedKeysKeepFirstPlaceLastValue) {
    EXPECT_EQ(dumps(loads(R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})")),
              R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");
    EXPECT_EQ(dumps(loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");

    // Large objects take a different path for repeated keys; the result must be the same.
    std::string text = "{";
    std::string expected = "{";
    // Forty distinct keys come first, then k0, k20 and k39 again with new values. The expected
    // text carries 100, 120 and 139 in the original places, covering the first, a middle and the
    // last key.
    for (int k = 0; k < 40; ++k) {
        text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
        expected += std::string(k ? ", " : "") + "\"k" + std::to_string(k) + "\": " +
                    std::to_string(k == 0 ? 100 : k == 39 ? 139 : k == 20 ? 120 : k);
    }
    // k40 is new among the repeats, so it must be added at the end and not mistaken for a known
    // key.
    text += "\"k0\": 100, \"k20\": 120, \"k39\": 139, \"k40\": 40}";
    expected += ", \"k40\": 40}";
    EXPECT_EQ(dumps(loads(text)), expected);
}

TEST(Loads, DeepNestingIsCapped) {
    const std::size_t ok_depth = MAX_DEPTH;
    const std::string deep = std::string(ok_depth, '[') + std::string(ok_depth, ']');
    const Json v = loads(deep);
    // Nested empty brackets need no separators, so equal length means that no level was lost.
    EXPECT_EQ(dumps(v).size(), deep.size());

    // One bracket more than the cap: the first one too many stands at index MAX_DEPTH counting
    // from 0, which is column MAX_DEPTH + 1.
    const std::string too_deep = std::string(ok_depth + 1, '[') + std::string(ok_depth + 1, ']');
    try {
        loads(too_deep);
        FAIL() << "accepted nesting beyond the cap";
    } catch (const DecodeError& e) {
        // The position is that of the first bracket past the cap.
        EXPECT_EQ(std::string(e.what()), "Maximum nesting depth exceeded: line 1 column " + std::to_string(ok_depth + 1) +
                                             " (char " + std::to_string(ok_depth) + ")");
    }
    // These objects are never closed, so the text is malformed as well as too deep. What counts is
    // that the reader ends with its own error and does not run out of stack.
    const std::string deep_objects = [] {
        std::string s;
        for (int k = 0; k < 20000; ++k) s += "{\"a\": ";
        return s;
    }();
    EXPECT_THROW(loads(deep_objects), DecodeError);
}

// Runs `body` on a thread whose stack is far smaller than the main thread's, as a
// worker pool or an engine library's thread may have.
void on_small_stack(const std::function<void()>& body, std::size_t stack_bytes = 128 * 1024) {
    // pthreads are used directly because std::thread has no way to set the stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    // The thread gets its own heap copy of the function through the void pointer, and the
    // unique_ptr inside the thread frees it once the body has run.
    auto* fn = new std::function<void()>(body);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                      (*f)();
                      return nullptr;
                  },
                  fn),
              0);
    // Joining before the return lets callers capture their locals by reference and read the
    // results straight afterwards.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Lists in lists, or objects {"b": 1, "a": ...} in objects, `depth` deep around `leaf`.
// Built by moves, so that no deep copy is made on the way.
Json nest_of(std::size_t depth, bool objects, Json leaf) {
    // nest_of(2, false, 7) is [[7]] and nest_of(2, true, 7) is {"b": 1, "a": {"b": 1, "a": 7}}. A
    // depth of 0 returns the leaf alone. "b" goes in before "a" so that sorting the keys has
    // something to reorder.
    Json inner = std::move(leaf);
    for (std::size_t k = 0; k < depth; ++k) {
        Json outer = objects ? Json::object() : Json::array();
        if (objects) {
            outer["b"] = 1;
            outer["a"] = std::move(inner);
        } else {
            outer.push_back(std::move(inner));
        }
        inner = std::move(outer);
    }
    return inner;
}

// The writer keeps no frame per level: a value built far deeper than any reader accepts
// is written on a thread with a small stack.
TEST(Dumps, AnythingTheReaderAcceptsIsWrittenOnASmallStack) {
    const std::size_t depth = 10000;
    std::string objects;
    // The loop runs depth - 1 times and the innermost [] is the last level, which matches
    // nest_of(depth - 1, ...) around an empty array below.
    for (std::size_t k = 0; k + 1 < depth; ++k) objects += "{\"b\": 1, \"a\": ";
    objects += "[]" + std::string(depth - 1, '}');
    struct Case {
        const char* what;
        bool objects;
        DumpOptions options;
        std::string text;  // the one-line form; empty: not checked
    };
    const std::vector<Case> cases = {
        {"arrays, one line", false, {}, std::string(depth, '[') + std::string(depth, ']')},
        {"arrays, indented", false, {.indent = 1}, {}},
        {"objects, one line", true, {}, objects},
        {"objects, sorted keys", true, {.sort_keys = true}, {}},
        {"objects, indented", true, {.indent = 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json v = nest_of(depth - 1, c.objects, Json::array());
        // The text written on the main thread is the reference for the layouts that have no fixed
        // text.
        const std::string on_main = dumps(v, c.options);
        std::string on_small;
        // 128 KiB over 10000 levels leaves about 13 bytes per level, less than a call frame takes,
        // so a recursive writer would crash here.
        on_small_stack([&] { on_small = dumps(v, c.options); });
        EXPECT_EQ(on_small, on_main);
        if (!c.text.empty()) {
            EXPECT_EQ(on_main, c.text);
        }
    }
}

// Whatever the reader accepts can be copied, compared and freed on a thread with a small
// stack in any build: the JSON library's copy and comparison recurse once per level, so
// the reader's nesting bound is what keeps them within a stack. Freeing keeps no frame
// per level at all: a value built far deeper is freed there too.
TEST(Loads, WhatItAcceptsIsCopiedComparedAndFreedOnASmallStack) {
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        // The two values differ only in the innermost number, 7 against 8, so a comparison has to
        // go down through every level before it can answer.
        const std::string text = dumps(nest_of(MAX_DEPTH, objects, 7));
        const std::string other_text = dumps(nest_of(MAX_DEPTH, objects, 8));
        // The thread only fills these variables; the checks follow on the main thread once it has
        // been joined.
        bool same = false, differs = false, ordered = false;
        std::string written;
        // 1 MiB: what the deepest accepted copy takes with AddressSanitizer, with room to
        // spare; an optimised build takes a tenth of it.
        on_small_stack(
            [&] {
                const Json v = loads(text);
                const Json other = loads(other_text);
                // The copy constructor and the copy assignment below are separate ways into the
                // library's recursive copy, so both are tried.
                const Json copy = v;
                Json assigned;
                assigned = v;
                same = copy == v && assigned == v;
                differs = copy != other;
                ordered = copy < other;
                written = dumps(copy);
            },
            1024 * 1024);
        EXPECT_TRUE(same);
        EXPECT_TRUE(differs);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(written, text);
    }
    // The first value is freed by overwriting it and the second by leaving the scope. At 200000
    // levels the stack holds less than one byte per level, so freeing must work without recursion.
    on_small_stack([] {
        Json deep = nest_of(200000, false, 7);
        deep = nullptr;
        Json objects = nest_of(200000, true, 7);
    });
}

TEST(Loads, RoundTripsTheDocument) {
    const std::string text = dumps(doc(), {.indent = 2});
    EXPECT_EQ(dumps(loads(text), {.indent = 2}), text);
    // doc() comes from the library's own parser, so this compares loads with an independent
    // reading, where the line above shows only that reader and writer agree.
    EXPECT_EQ(loads(dumps(doc())), doc());
}

// A library being opened on another thread holds the dynamic loader's lock for as long as
// it opens (a host opens its tensor library as it starts): a thread that reads its first
// document meanwhile does not wait for it.
TEST(Loads, AThreadReadsWhileALibraryIsBeingOpened) {
    tsy::testing::TempDir tmp{"json-slow-open"};
    const std::filesystem::path began = tmp / "began", go = tmp / "go";
    // The environment is set before the opener thread starts, since changing it while another
    // thread reads it is a data race.
    tsy::testing::ScopedEnv env{{"TSY_SLOW_OPEN_BEGAN", began.string()}, {"TSY_SLOW_OPEN_GO", go.string()}};
    void* opened = nullptr;
    std::thread opener([&] { opened = ::dlopen(TSY_SLOW_OPEN_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    const bool begun = tsy::testing::eventually([&] { return std::filesystem::exists(began); });
    // A thread of its own: its first parse.
    auto parsed = std::async(std::launch::async, [] { return loads(R"({"a": [1, 2]})"); });
    // If the opening never began, the wait is skipped. The library's "go" file does not exist yet
    // at this point, so a parse that needed the loader's lock could not finish within the five
    // seconds.
    const bool in_time = begun && parsed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The opener is released and joined before the first ASSERT. A failed ASSERT returns from the
    // test, and destroying a thread that is still joinable would end the whole process.
    tsy::testing::write_file(go, "go\n");
    opener.join();
    ASSERT_TRUE(begun) << "the library's opening never began";
    EXPECT_TRUE(in_time) << "the parse waited for the library's opening";
    EXPECT_EQ(parsed.get(), (Json{{"a", Json::array({1, 2})}}));
    ASSERT_NE(opened, nullptr) << ::dlerror();
    ::dlclose(opened);
}

// The cases sit on the edges of the encoding: F4 8F BF BF is the last code point allowed and F4 90
// 80 80 the first one past it. The truncated literal is split before the A because \x82A would be
// read as one hex escape.
TEST(Utf8, Validity) {
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\u00e9\u65e5\U0001F600", true},
        {"\xc3", false},                  // truncated
        {"\xe2\x82" "A", false},          // truncated before an ASCII byte
        {"\xc0\x80", false},              // overlong NUL
        {"\xe0\x80\xaf", false},          // overlong '/'
        {"\xed\xa0\x80", false},          // encoded surrogate
        {"\xf4\x90\x80\x80", false},      // beyond U+10FFFF
        {"\x80", false},                  // stray continuation byte
        {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace json_test
}  // namespace tsy::json
