#include "backend/base/core/json_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "backend/base/core/errors.h"

namespace tsy::json_fields {
namespace json_fields_test {

// One record read through every reader: a missing key, a null member, a value of the
// wrong kind and a value that is not an object at all must each give what its callers
// rely on (fallback, none, or the error a caller reports).
TEST(JsonFields, ReadersOverOneRecord) {
    const Json rec = Json::parse(R"({"n": 7, "f": 2.9, "s": "12", "t": "", "z": null, "b": true, "o": 0})");
    const Json list = Json::array({1, 2});

    EXPECT_EQ(find(rec, "n"), &rec["n"]);
    EXPECT_EQ(find(rec, "gone"), nullptr);
    EXPECT_EQ(find(list, "n"), nullptr);

    EXPECT_EQ(required(rec, "z"), Json(nullptr));
    try {
        required(list, "frame");
        FAIL() << "no error for a missing key";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "frame");
    }

    struct {
        const char* key;
        Json got;        // get with fallback "fb"
        bool truthy;
        std::int64_t int_or_5;
        double number_or_1;
        std::string string;
        std::string text;
    } cases[] = {
        {"n", 7, true, 7, 7.0, "", "7"},
        {"f", 2.9, true, 2, 2.9, "", "2.9"},
        {"s", "12", true, 12, 1.0, "12", "12"},
        {"t", "", false, -1, 1.0, "", ""},
        {"z", nullptr, false, -1, 1.0, "", ""},
        {"b", true, true, 1, 1.0, "", "True"},
        {"o", 0, false, 0, 0.0, "", ""},
        {"gone", "fb", false, 5, 1.0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(get(rec, c.key, "fb"), c.got);
        EXPECT_EQ(get_or_null(rec, c.key), std::string(c.key) == "gone" ? Json(nullptr) : c.got);
        EXPECT_EQ(truthy_at(rec, c.key), c.truthy);
        if (c.int_or_5 >= 0) {
            EXPECT_EQ(int_or(rec, c.key, 5), c.int_or_5);
        }
        EXPECT_EQ(number_or(rec, c.key, 1.0), c.number_or_1);
        EXPECT_EQ(string_or_empty(rec, c.key), c.string);
        EXPECT_EQ(text_or_empty(rec, c.key), c.text);
    }
    EXPECT_THROW(int_or(rec, "t", 5), ValueError);
    EXPECT_THROW(int_or(rec, "z", 5), TypeError);

    EXPECT_EQ(get_optional(rec, "z"), Json(nullptr));
    EXPECT_EQ(get_optional(rec, "gone"), std::nullopt);
    EXPECT_EQ(get_optional(list, "n"), std::nullopt);

    EXPECT_EQ(optional_int(rec, "gone"), std::nullopt);
    EXPECT_EQ(optional_int(rec, "z"), std::nullopt);
    EXPECT_EQ(optional_int(rec, "s"), 12);
    EXPECT_THROW(optional_int(rec, "t"), ValueError);
    EXPECT_EQ(optional_int(rec, "t", /*lenient=*/true), std::nullopt);
}

// A record's reader takes every member it names in one pass: names of one length or
// one first letter must not be taken for each other, an unnamed member is no answer but
// tells the reader there is something to keep, and a value that is no object has none.
TEST(JsonFields, MembersAnswersEachNameAndSaysWhetherAnyOtherIsThere) {
    static constexpr std::array<std::string_view, 4> names = {"box", "box_level", "points", "labels"};
    struct {
        const char* what;
        Json record;
        std::array<Json, 4> expected;  // null where the name is missing (no member is null here)
        bool only_named;
    } cases[] = {
        {"every name", Json::parse(R"({"labels": 4, "points": 3, "box_level": 2, "box": 1})"), {1, 2, 3, 4}, true},
        {"names of one length", Json::parse(R"({"labels": 4, "bog": 5})"), {nullptr, nullptr, nullptr, 4}, false},
        {"one first letter", Json::parse(R"({"box_lever": 6, "box": 1})"), {1, nullptr, nullptr, nullptr}, false},
        {"no member", Json::object(), {nullptr, nullptr, nullptr, nullptr}, true},
        {"no object", Json::array({"box"}), {nullptr, nullptr, nullptr, nullptr}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Members<4> m(c.record, names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Json* got = m.at(i);
            if (c.expected[i].is_null()) {
                EXPECT_EQ(got, nullptr) << names[i];
                continue;
            }
            ASSERT_NE(got, nullptr) << names[i];
            EXPECT_EQ(*got, c.expected[i]) << names[i];
        }
        EXPECT_EQ(m.only_named(), c.only_named);
    }
}

}  // namespace json_fields_test
}  // namespace tsy::json_fields
