/*
 * Checks that a strength given as JSON number, boolean or numeric text ends up between 0 and 1,
 * and that other values throw.
 */
#include "backend/base/mattes/matte_review_recover.h"

#include <limits>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace matte_review_recover_test {

using tsy::Json;
using tsy::matte_review::recover::clamp_strength;

TEST(ClampStrength, LimitsToUnitRange) {
    struct Case {
        Json value;
        double expected;
    };
    // NaN compares false with both limits, so a plain clamp could let it through; here it must
    // give 0, while infinity gives 1.
    const Case cases[] = {
        {Json(0.25), 0.25}, {Json(1.5), 1.0},    {Json(-2), 0.0},  {Json(0.0), 0.0},
        {Json(true), 1.0},  {Json(" 0.5 "), 0.5}, {Json("nan"), 0.0},
        {Json(std::numeric_limits<double>::infinity()), 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_strength(c.value), c.expected) << c.value.dump();
}

TEST(ClampStrength, RefusesWhatIsNoNumber) {
    EXPECT_ANY_THROW(clamp_strength(Json("strong")));
    EXPECT_ANY_THROW(clamp_strength(Json::array()));
    EXPECT_ANY_THROW(clamp_strength(Json(nullptr)));
}

}  // namespace matte_review_recover_test
