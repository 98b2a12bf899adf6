/*
 * Builds and tears down the temporary tree in which the location tests run. SetUp makes the
 * folder, derives the paths from it, points or clears the variables through env and finally
 * overrides the install root. TearDown undoes this in reverse and deletes the tree. The map of
 * saved values links the two: whatever is changed through env is put back, while a direct call of
 * set_env is not recorded.
 */
#include "backend/weightdirs/tests/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wdtest {

// No value removes the variable, which differs from setting it to an empty text.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

static std::optional<std::string> get_env(const std::string& name) {
    // Copied at once, because a later setenv may invalidate the pointer. An unset variable gives
    // no value, an empty one gives an empty text.
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Creates missing parent folders and replaces the content of a file that exists, so it also serves
// to rewrite one.
void touch(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Sandbox::env(const std::string& name, const std::optional<std::string>& value) {
    // try_emplace keeps the first saved value, so setting a variable twice in one test still
    // restores what it held before the test.
    saved_.try_emplace(name, get_env(name));
    set_env(name, value);
}

void Sandbox::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    // A fresh name each time, never one a test ran under before in this process: what the
    // library learns of a folder once (whether it can be written) is kept per process, and a
    // repeated test would be told of the last run's folder, since removed.
    std::string pattern = (fs::temp_directory_path() / ("tsy_wd_" + name + "_XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // buffer; afterwards pattern holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    base_ = pattern;
    install_ = base_ / "install";
    // Only the install root is created here. The other paths are just names, so tests can see
    // whether the library creates them.
    fs::create_directories(install_);
    user_home_ = base_ / "home" / ".tessaly";
    program_data_ = base_ / "ProgramData";
    machine_file_ = program_data_ / "Tessaly" / "Config" / "config.json";
    user_file_ = user_home_ / "models_dir.json";
    user_models_ = base_ / "xdg" / "Tessaly" / "models";

    env("HOME", (base_ / "home").string());
    env("XDG_DATA_HOME", (base_ / "xdg").string());
    env("TESSALY_HOME", user_home_.string());
    env("ProgramData", program_data_.string());
    for (const char* name :
         {"TESSALY_MODELS_PATH", "TESSALY_RUNTIME_PATH", "TESSALY_PROJECTS_PATH",
          "TESSALY_MODELS_ROOTS", "TESSALY_BUILD", "TESSALY_COMPUTE_PYTHON", "TESSALY_DIRAREVOVUZ"})
        env(name, std::nullopt);
    for (const auto& row : tsy::weightdirs::COMPUTE_ENGINES)
        env(std::string(row.legacy_env_var), std::nullopt);
    root_.emplace(install_);
}

void Sandbox::TearDown() {
    root_.reset();
    for (const auto& [name, value] : saved_) set_env(name, value);
    std::error_code ec;
    // A test may have taken rights away from the top folder, which would stop the removal. The
    // error-code forms keep a failed clean-up from throwing.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
}

}  // namespace wdtest
