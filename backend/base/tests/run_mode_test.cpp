/*
 * Checks that a run mode given as optional text is trimmed and lowercased before it is matched,
 * with absent or blank text falling back to continue, and that an unknown mode is refused.
 */
#include "backend/base/jobs/run_mode.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace run_mode_test {

namespace rm = tsy::run_mode;

TEST(RunMode, NormalisesToACanonicalMode) {
    struct Case {
        std::optional<std::string> mode;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "continue"}, {"", "continue"},           {"  ", "continue"},
        {"continue", "continue"},   {" Regenerate\n", "regenerate"}, {"REGENERATE", "regenerate"},
    };
    for (const Case& c : cases) EXPECT_EQ(rm::normalize_run_mode(c.mode), c.expected) << c.mode.value_or("<none>");
    EXPECT_EQ(rm::RUN_MODES, (std::vector<std::string>{"continue", "regenerate"}));
    EXPECT_EQ(rm::REGENERATE, "regenerate");
    try {
        rm::normalize_run_mode(" Retrack");
        ADD_FAILURE() << "an unknown mode was taken";
    } catch (const tsy::ValueError& e) {
        // The message quotes the mode after trimming and lowercasing, so " Retrack" appears as
        // 'retrack'.
        EXPECT_STREQ(e.what(), "unsupported run mode: 'retrack'");
    }
}

}  // namespace run_mode_test
