// The keyer switch that the model locations read from the environment.
#include "backend/weightdirs/feature_flags.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace feature_flags_test {

using tsy::testing::ScopedEnv;

TEST(FeatureFlags, KeyerSwitch) {
    // An unset variable and an empty one are separate cases, both off. The entry " On " shows that
    // letter case and surrounding blanks do not matter.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false},    {"0", false},  {"no", false},
        {"1", true},           {" On ", true}, {"TRUE", true}, {"yes", true},
    };
    for (const auto& [value, on] : cases) {
        // Lives for one pass of the loop, so each case sets its own value.
        ScopedEnv flag("TESSALY_DIRAREVOVUZ", value);
        EXPECT_EQ(tsy::feature_flags::dirarevovuz_enabled(), on) << value.value_or("(unset)");
    }
}

}  // namespace feature_flags_test
