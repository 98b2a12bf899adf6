/*
 * Checks the shared random source through its free functions: value ranges, repeatable seeding and
 * the form of generated ids. A scripted source with fixed draws can stand in for it, either called
 * directly or installed by a scoped override, which makes exact results testable.
 */
#include "backend/base/core/random.h"

#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace random_test {

namespace rnd = tsy::random;

TEST(Random, SharedDrawsLieInTheirRanges) {
    for (int i = 0; i < 1000; ++i) {
        double u = rnd::random();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        double r = rnd::uniform(2.0, 3.0);
        EXPECT_GE(r, 2.0);
        EXPECT_LE(r, 3.0);
    }
}

TEST(Random, SeedingRepeatsTheSequence) {
    rnd::seed(42);
    double a = rnd::random(), b = rnd::random();
    rnd::seed(42);
    EXPECT_EQ(rnd::random(), a);
    EXPECT_EQ(rnd::random(), b);
}

TEST(Random, ScriptedSourceHandsOutItsDrawsThenRefuses) {
    rnd::Scripted s({0.25, 0.5});
    EXPECT_EQ(s.random(), 0.25);
    // A uniform value uses up one draw and scales it: 10 + 0.5 * (20 - 10) = 15. With the plain
    // draw before it, the script is then empty.
    EXPECT_EQ(s.uniform(10.0, 20.0), 15.0);
    EXPECT_EQ(s.draws(), 2u);
    EXPECT_EQ(s.remaining(), 0u);
    EXPECT_THROW(s.random(), tsy::IndexError);
}

TEST(Random, OverrideRoutesSharedDrawsAndNests) {
    auto outer = std::make_shared<rnd::Scripted>(std::vector<double>{0.1, 0.2});
    {
        rnd::ScopedOverride o1(outer);
        EXPECT_EQ(rnd::random(), 0.1);
        {
            auto inner = std::make_shared<rnd::Scripted>(std::vector<double>{0.9});
            rnd::ScopedOverride o2(inner);
            EXPECT_EQ(rnd::shared().random(), 0.9);
        }
        // The outer script resumes at its second draw, 0.2 * 10 = 2, because the inner override
        // took nothing from it.
        EXPECT_EQ(rnd::uniform(0.0, 10.0), 2.0);
    }
    // Back to the real generator: draws no longer come from the script.
    EXPECT_EQ(outer->remaining(), 0u);
    EXPECT_NO_THROW(rnd::random());
}

TEST(Random, Uuid4HexHasVersionAndVariantBits) {
    // The form is 12 + 1 + 3 + 1 + 15 = 32 lowercase hex digits without dashes.
    const std::regex form("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string u = rnd::uuid4_hex();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace random_test
