#include "backend/base/app_paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/feature_flags.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears a variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        put(value);
    }
    ~EnvGuard() { put(old_); }

private:
    void put(const std::optional<std::string>& v) {
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppPaths, LocalAppDirFollowsXdgDataHome) {
    EnvGuard home("HOME", "/home/u");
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
        EnvGuard xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(tsy::app_paths::local_app_dir(), c.expected) << c.xdg.value_or("(unset)");
    }
}

TEST(FeatureFlags, KeyerSwitch) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false},    {"0", false},  {"no", false},
        {"1", true},           {" On ", true}, {"TRUE", true}, {"yes", true},
    };
    for (const auto& [value, on] : cases) {
        EnvGuard flag("TESSALY_DIRAREVOVUZ", value);
        EXPECT_EQ(tsy::feature_flags::dirarevovuz_enabled(), on) << value.value_or("(unset)");
    }
}

}  // namespace
