// The GPU count from a stand-in nvidia-smi on PATH, and stage lines.
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/support.h"

namespace gpu_count_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;
using tsy::testing::ScopedEnv;

// A folder holding only an "nvidia-smi" that runs `body` as a shell script.
fs::path fake_tool(const TempDir& tmp, const std::string& body) {
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    // The scripts run with PATH set to this one folder, so they can use only shell builtins such
    // as printf and echo, or absolute paths like /bin/sleep.
    write_file(bin / "nvidia-smi", "#!/bin/sh\n" + body + "\n");
    // Without the execute bit a PATH search could not run the script.
    fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
    return bin;
}

TEST(GpuCount, CountsTheListedLines) {
    struct Case {
        const char* name;
        // Raw strings keep the backslashes, so the script's printf, not C++, turns \n, \r and \377
        // into bytes.
        std::string script;
        int count;
    };
    // The count never falls below 1 here, even for no output. Most rejected outputs therefore have
    // two lines: wrongly accepting both would give 2, while a single one would give 1 either way.
    const Case cases[] = {
        {"two", R"(printf 'GPU 0: Card A (UUID: GPU-1)\nGPU 1: Card B (UUID: GPU-2)\n')", 2},
        {"indented", R"(printf '   GPU 0: A\n  GPU 1: B\n')", 2},
        {"CRLF and CR", R"(printf 'GPU 0: A\r\nGPU 1: B\rGPU 2: C')", 3},
        {"prefix alone", R"(printf 'GPU \nGPU \n')", 1},
        {"lower case", R"(printf 'gpu 0: A\ngpu 1: B\n')", 1},
        {"letter after", R"(printf 'GPUs 0\nGPUx 1\n')", 1},
        {"tab after", R"(printf 'GPU\t0: A\nGPU\t1: B\n')", 1},
        {"standard error only", R"(printf 'GPU 0: A\nGPU 1: B\n' >&2)", 1},
        {"three with status 1", R"(printf 'GPU 0: A\nGPU 1: B\nGPU 2: C\n'; exit 1)", 3},
        {"error text and status", R"(echo 'NVIDIA-SMI has failed'; exit 9)", 1},
        {"nothing", "exit 0", 1},
        {"eight", R"(for i in 0 1 2 3 4 5 6 7; do echo "GPU $i: X"; done)", 8},
        {"not UTF-8", R"(printf 'GPU 0: \377\nGPU 1: B\n')", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Declared after tmp, so it is destroyed first, before the folder that PATH names.
        ScopedEnv path("PATH", fake_tool(tmp, c.script).string());
        EXPECT_EQ(rh::_detect_gpu_count(), c.count);
    }
}

TEST(GpuCount, NoToolOnPathIsOneAndSilent) {
    TempDir tmp;
    fs::create_directory(tmp / "empty");
    ScopedEnv path("PATH", (tmp / "empty").string());
    tsy::logging::LogCapture capture;
    EXPECT_EQ(rh::_detect_gpu_count(), 1);
    EXPECT_TRUE(capture.records().empty());
}

TEST(GpuCount, AHangingToolIsEndedAtTheLimit) {
    TempDir tmp;
    // Both lines are printed before the sleep, so counting partial output would give 2, not 1.
    // exec makes the shell itself become the sleeper, leaving no separate child.
    ScopedEnv path("PATH", fake_tool(tmp, "echo 'GPU 0: A'; echo 'GPU 1: B'; exec /bin/sleep 30").string());
    EXPECT_EQ(rh::detail::detect_gpu_count(std::chrono::milliseconds(300)), 1);
}

TEST(Stage, OneFlushedLine) {
    // The empty message still gives "STAGE: " with its trailing space; the percent sign must come
    // through literally, not as a format.
    for (const std::string msg : {"session started", "", "50% done"}) {
        ::testing::internal::CaptureStdout();
        rh::_emit_stage(msg);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "STAGE: " + msg + "\n");
    }
}

}  // namespace gpu_count_test
