#pragma once
// A host whose clock differs from the file server's, within one test program: a test case
// runs again in a copy of the program whose wall clock libfaketime moves by an offset,
// while the file system goes on stamping files with the real time, as a file server does
// for a host whose clock is wrong. The copy sees file times as the file system has them
// (NO_FAKE_STAT) and its steady clock unmoved, as such a host does.
//
// A case begins with TSY_AT_FAKED_CLOCKS and its offsets; in each copy the same case finds
// faked_clock() set, runs its body, and reports through its exit status. Where libfaketime
// is not installed (scripts/install-deps installs it), the case is skipped with that reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/subprocess.h"

namespace tsy::testing {

inline constexpr const char* FAKED_CLOCK_VAR = "TSY_TEST_FAKED_CLOCK";

// libfaketime's library (the variant safe with threads), or "" when it is not installed.
inline std::string faketime_library() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/faketime/libfaketimeMT.so.1"}) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return "";
}

// The offset this copy's clock runs at ("+5m", "-1d"); "" in the test program itself.
inline std::string faked_clock() {
    const char* offset = std::getenv(FAKED_CLOCK_VAR);
    return offset ? offset : "";
}

// How far this process's wall clock is from the file system's stamps, read from a file
// made in `folder` now: about the faked offset in a copy, about 0 elsewhere.
inline std::chrono::duration<double> clock_ahead_of_files(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path probe = folder / ".clock-probe";
    {
        std::FILE* f = std::fopen(probe.c_str(), "w");
        if (f) {
            std::fputs("\n", f);
            std::fclose(f);
        }
    }
    std::error_code ec;
    const auto stamped = fs::last_write_time(probe, ec);
    fs::remove(probe, ec);
    return fs::file_time_type::clock::now() - stamped;
}

namespace detail {
// Runs the current test case again in a copy at each of `offsets`, expecting each copy to
// pass. The reason to skip the case when libfaketime is missing, else "".
inline std::string run_faked_copies(const std::vector<std::string>& offsets) {
    const std::string library = faketime_library();
    if (library.empty())
        return "libfaketime is not installed (scripts/install-deps installs it): no host with a faked clock to run "
               "the case on";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (const std::string& offset : offsets) {
        subprocess::Environ env = subprocess::current_environ();
        env["LD_PRELOAD"] = library;
        env["FAKETIME"] = offset;
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        env["NO_FAKE_STAT"] = "1";
        env["FAKETIME_DONT_RESET"] = "1";
        env[FAKED_CLOCK_VAR] = offset;
        // A sanitized build would refuse a library loaded ahead of its runtime.
        const auto asan = env.find("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] =
            (asan == env.end() || asan->second.empty() ? "" : asan->second + ":") + "verify_asan_link_order=0";
        const subprocess::RunResult run = subprocess::run(
            {.argv = {"/proc/self/exe", "--gtest_filter=" + name, "--gtest_color=no"},
             .env = env,
             .stderr_to_stdout = true},
            std::chrono::minutes(5));
        EXPECT_FALSE(run.timed_out) << "clock " << offset;
        EXPECT_EQ(run.exit_code, 0) << "on a host whose clock is " << offset << " off the file server's:\n" << run.out;
        EXPECT_EQ(run.out.find("[  SKIPPED ]"), std::string::npos) << "clock " << offset << ":\n" << run.out;
    }
    return "";
}
}  // namespace detail

}  // namespace tsy::testing

// At the top of a case: in the test program, runs the case again in a copy at each of the
// offsets given ("+10s", "-1d") and ends it (skipped where libfaketime is missing); in a copy,
// goes on with the body.
#define TSY_AT_FAKED_CLOCKS(...)                                                                 \
    do {                                                                                         \
        if (::tsy::testing::faked_clock().empty()) {                                             \
            const std::string tsy_skip = ::tsy::testing::detail::run_faked_copies({__VA_ARGS__}); \
            if (!tsy_skip.empty()) GTEST_SKIP() << tsy_skip;                                     \
            return;                                                                              \
        }                                                                                        \
    } while (0)
