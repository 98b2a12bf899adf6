#pragma once
// A sandbox for the location tests: every folder the library looks at (install root,
// per-user data, per-user home, ProgramData, runtime) lies in one fresh temporary tree,
// and every variable that steers the library is cleared, then restored afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/weightdirs/weightdirs.h"

namespace wdtest {

namespace fs = std::filesystem;

void set_env(const std::string& name, const std::optional<std::string>& value);

void touch(const fs::path& p, const std::string& text = "x");
std::string slurp(const fs::path& p);

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets a variable until the end of the test.
    void env(const std::string& name, const std::optional<std::string>& value);

    fs::path base_;          // the temporary tree
    fs::path install_;       // the install root the library sees
    fs::path user_models_;   // user_models_dir()
    fs::path user_home_;     // TESSALY_HOME
    fs::path program_data_;  // ProgramData
    fs::path machine_file_;  // machine settings file
    fs::path user_file_;     // per-user models settings file

private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::optional<tsy::weightdirs::detail::ScopedInstallRoot> root_;
};

}  // namespace wdtest
