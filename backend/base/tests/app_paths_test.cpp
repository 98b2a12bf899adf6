#include "backend/base/app/app_paths.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/app/feature_flags.h"
#include "backend/base/tests/support.h"

namespace {

namespace fs = std::filesystem;

using tsy::testing::ScopedEnv;

TEST(AppPaths, LocalAppDirFollowsXdgDataHome) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u/.local/share/Tessaly"},
        {"/data/x", "/data/x/Tessaly"},
        {"   ", "/home/u/.local/share/Tessaly"},
        {"relative/dir", "/home/u/.local/share/Tessaly"},  // XDG: a relative value is ignored
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(tsy::app_paths::local_app_dir(), c.expected) << c.xdg.value_or("(unset)");
    }
}

TEST(FeatureFlags, KeyerSwitch) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false},    {"0", false},  {"no", false},
        {"1", true},           {" On ", true}, {"TRUE", true}, {"yes", true},
    };
    for (const auto& [value, on] : cases) {
        ScopedEnv flag("TESSALY_DIRAREVOVUZ", value);
        EXPECT_EQ(tsy::feature_flags::dirarevovuz_enabled(), on) << value.value_or("(unset)");
    }
}

}  // namespace
