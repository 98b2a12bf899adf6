/*
 * Checks that version_tag and parse_version_tag are exact inverses: a number has one spelling, and
 * every other spelling is refused with an empty optional instead of being read leniently.
 */
#include "backend/base/clip/export_versioning.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace export_versioning_test {

namespace ev = tsy::export_versioning;

TEST(ExportVersioning, TagAndStrictInverse) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> number;
    };
    // Numbers are padded to three digits and grow beyond that, so v1000 is valid but v0001 is not,
    // since 1 is written v001. The twenty-digit tag does not fit in 64 bits and must be refused,
    // not wrapped.
    const Case cases[] = {
        {"v001", 1},          {"v010", 10},        {"v999", 999},       {"v1000", 1000},
        {"v1", std::nullopt}, {"v01", std::nullopt}, {"v0001", std::nullopt}, {"v000", std::nullopt},
        {"V001", std::nullopt}, {"v001 ", std::nullopt}, {" v001", std::nullopt},
        {"v001.bak", std::nullopt}, {"v-01", std::nullopt}, {"v+01", std::nullopt},
        {"v", std::nullopt},  {"", std::nullopt},   {"001", std::nullopt},
        {"v99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ev::parse_version_tag(c.name), c.number) << c.name;
        if (c.number) {
            EXPECT_EQ(ev::version_tag(*c.number), c.name);
        }
    }
    // These values cross the padding boundaries, such as 99 to 100 and 999 to 1000.
    for (std::int64_t n : {1, 7, 99, 100, 999, 1000, 123456}) {
        EXPECT_EQ(ev::parse_version_tag(ev::version_tag(n)), n);
    }
    // Numbering starts at 1, which matches the refusal of v000 above.
    EXPECT_THROW(ev::version_tag(0), tsy::ValueError);
    EXPECT_THROW(ev::version_tag(-1), tsy::ValueError);
}

}  // namespace export_versioning_test
