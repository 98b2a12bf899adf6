// The frame's work mapping and its stage keys.
#include <gtest/gtest.h>

#include <string>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill_cache.h"

namespace tsy::despill_cache {
namespace despill_cache_test {

TEST(StageKeys, CompareMemberByMemberWithNumbersByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The pair -1 and 18446744073709551615 has the same 64 bits, so it would match if a signed
    // number were cast to unsigned before comparing. Null differs from 0, a shorter array from a
    // longer one, and the order of an object's members does not count.
    for (const Case& c : {
             Case{"[[0, 4, 2, 9], \"host\"]", "[[0.0, 4, 2.0, 9], \"host\"]", true},
             Case{"[[0, 4, 2, 9], \"host\"]", "[[0, 4, 2, 9], \"fakegpu\"]", false},
             Case{"[1, \"srgb\", null, \"host\"]", "[1, \"srgb\", null, \"host\"]", true},
             Case{"[1, \"srgb\", null]", "[1, \"srgb\", 0]", false},
             Case{"[1, 2]", "[1, 2, 3]", false},
             Case{"[[1, [2.5]]]", "[[1, [2.5]]]", true},
             Case{"[-1]", "[18446744073709551615]", false},
             Case{"[3]", "[3.0000001]", false},
             Case{"[{\"a\": 1, \"b\": 2}]", "[{\"b\": 2.0, \"a\": 1}]", true},
         }) {
        const Json a = Json::parse(c.a), b = Json::parse(c.b);
        EXPECT_EQ(keys_equal(a, b), c.equal) << c.a << " vs " << c.b;
        // Asked both ways round, since the answer must not depend on which key is the stored one.
        EXPECT_EQ(keys_equal(b, a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(WorkMap, TypedAccessTellsMissingFromAnotherKind) {
    WorkMap extra;
    // A missing name gives a null pointer from find but a KeyError from at; a name held under
    // another type throws TypeError even from find.
    EXPECT_EQ(extra.find<int>("n"), nullptr);
    EXPECT_THROW(extra.at<int>("n"), KeyError);
    extra.set("n", 3);
    extra.set("profile", Json::object());
    ASSERT_NE(extra.find<int>("n"), nullptr);
    EXPECT_EQ(*extra.find<int>("n"), 3);
    EXPECT_THROW(extra.find<std::string>("n"), TypeError);
    // at answers a reference into the map, so the member added here is seen by the next read.
    extra.at<Json>("profile")["built"] = " blur";
    EXPECT_EQ(extra.at<Json>("profile")["built"], " blur");
    // Setting an existing name replaces the value and its type, so the size stays at 2.
    extra.set("n", std::string("replaced"));
    EXPECT_EQ(extra.at<std::string>("n"), "replaced");
    EXPECT_EQ(extra.size(), 2u);
    EXPECT_TRUE(extra.erase("n"));
    EXPECT_FALSE(extra.erase("n"));
    EXPECT_FALSE(extra.contains("n"));
}

}  // namespace despill_cache_test
}  // namespace tsy::despill_cache
