// Settings readers, stall policy resolution, the stall verdict and the CPU fields.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/app_paths.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/core/logging.h"
#include "backend/engine_host/hostlink.h"
#include "backend/engine_host/tests/test_support.h"

// These tests check how environment variables turn into the engine host's settings, and how a
// stall policy and a set of readings turn into a verdict. The fixture first unsets the stall, poll
// and thread variables it finds, then each case sets its own through a ScopedEnv and compares the
// result with a table row. The Hostlink objects get placeholder paths and are only asked for
// derived values, so no engine is launched. Most tables sit on the edges of a rule: a floor, a
// cap, a fallback or the last value before a verdict changes.
extern char** environ;

namespace hl = tsy::hostlink;
namespace fs = std::filesystem;
using hltest::ScopedEnv;

namespace settings_test {

// Clears every stall and proxy setting that the surrounding environment might carry.
class SettingsTest : public ::testing::Test {
protected:
    // Runs before each test body, so the default values expected below hold whatever the shell or
    // build machine exports.
    void SetUp() override {
        std::vector<std::string> names;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            // A search backwards from position 0 can match only at the start, so this is a prefix
            // test. Other variables with the same prefix are left as they are.
            if (name.rfind("TESSALY_", 0) == 0 &&
                (name.find("_STALL_") != std::string::npos || name == "TESSALY_PROXY_POLL_INTERVAL_SEC" ||
                 name == "TESSALY_GEN_TORCH_THREADS"))
                names.push_back(name);
        }
        // Unsetting a variable can shift or replace the array that environ points to, so the names
        // are collected first and changed only after the walk has ended.
        for (const auto& n : names) env_.set(n, std::nullopt);
        // The process id in the folder name keeps test binaries that run at the same time from
        // sharing a data home.
        env_.set("XDG_DATA_HOME", (fs::temp_directory_path() / ("tsy_hl_settings_" + std::to_string(::getpid()))).string());
    }
    // GoogleTest builds a new fixture object for each test, so the changes held here last for one
    // test. The tables rely in the same way on a ScopedEnv undoing its changes when its scope
    // ends.
    ScopedEnv env_;
};

// The default matters only while the variable is unset; a set value decides alone, so a blank text
// reads as true even with a default of false. Case and outer spaces are ignored, but the off words
// must match whole: "0" and "no" are false, while "00" and "n" are true.
TEST_F(SettingsTest, BoolReaderTable) {
    struct Case {
        std::optional<std::string> value;
        bool default_value;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, true}, {"", false, true},    {"   ", false, true},
        {" Off ", true, false},       {"FALSE", true, false},     {"0", true, false},   {"no", true, false},
        {"00", false, true},          {"n", false, true},         {"yes", false, true}, {"2", false, true},
    };
    for (const auto& c : cases) {
        ScopedEnv e("TSY_TEST_BOOL", c.value);
        EXPECT_EQ(hl::detail::_env_bool("TSY_TEST_BOOL", c.default_value), c.expected)
            << "value " << c.value.value_or("<unset>");
    }
}

// The minimum applies to the default as well as to a parsed value: unset with default -1 and
// minimum 0 gives 0, and "abc" with default -2 warns and then gives 0. An empty text counts as
// unparsable here, unlike in the boolean reader. "nan" does parse, so it ends at the minimum
// without a warning.
TEST_F(SettingsTest, FloatReaderTable) {
    struct Case {
        std::optional<std::string> value;
        double default_value;
        double min_value;
        double expected;
        bool warns;
    };
    const Case cases[] = {
        {std::nullopt, -1.0, 0.0, 0.0, false}, {std::nullopt, 2.0, 0.0, 2.0, false},
        {"-3", 1.0, 0.0, 0.0, false},          {" 2.5 ", 1.0, 0.0, 2.5, false},
        {"nan", 1.0, 0.05, 0.05, false},       {"1e1", 1.0, 0.0, 10.0, false},
        {"abc", 1.5, 0.0, 1.5, true},          {"", 1.5, 0.0, 1.5, true},
        {"abc", -2.0, 0.0, 0.0, true},
    };
    for (const auto& c : cases) {
        ScopedEnv e("TSY_TEST_FLOAT", c.value);
        // A capture per case keeps the warning of one row from being counted for another.
        tsy::logging::LogCapture capture;
        EXPECT_DOUBLE_EQ(hl::detail::_env_float("TSY_TEST_FLOAT", c.default_value, c.min_value), c.expected)
            << "value " << c.value.value_or("<unset>");
        EXPECT_EQ(capture.contains("Invalid TSY_TEST_FLOAT="), c.warns) << c.value.value_or("<unset>");
    }
    ScopedEnv e("TSY_TEST_FLOAT", "abc");
    tsy::logging::LogCapture capture;
    hl::detail::_env_float("TSY_TEST_FLOAT", 1.5);
    // Comparing the whole list pins the exact wording, the fallback printed with three decimals,
    // and the fact that one bad value logs one message.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Invalid TSY_TEST_FLOAT='abc'; using 1.500"});
}

// A new host is built for each reading, so the test holds whether the interval is read in the
// constructor or on the call. A setting of 0 is raised to 0.05 and not replaced by the default of
// 1.
TEST_F(SettingsTest, PollIntervalHasAFloor) {
    auto make = [] {
        return std::make_unique<hl::Hostlink>(hl::HostlinkOptions{
            .env = "mattingenv", .python_exe = "/nope/python", .server_script = "/nope/matting_server.py",
            .repo_root = "/nope"});
    };
    EXPECT_DOUBLE_EQ(make()->poll_interval_sec(), 1.0);
    ScopedEnv e("TESSALY_PROXY_POLL_INTERVAL_SEC", "0");
    EXPECT_DOUBLE_EQ(make()->poll_interval_sec(), 0.05);
}

// The key is not simply the tag without its ending: "ltx2env" loses its 2 while "flux2env" keeps
// it. It is no prefix match either, since "fluxenv" gives an empty key. Case and outer spaces do
// not matter, and "matting" works without the ending.
TEST_F(SettingsTest, EngineKeyOfATag) {
    const std::pair<const char*, const char*> cases[] = {
        {"ltx2env", "ltx"},   {"zimageenv", "zimage"}, {"sam3env", "sam3"}, {"LTX2ENV ", "ltx"}, {"voidenv", "void"},
        {"matting", "matting"}, {"fluxenv", ""},       {"env", ""},         {"flux2env", "flux2"},
        {"krea2env", "krea2"}, {"", ""},               {"mattingenv", "matting"},
    };
    for (const auto& [tag, key] : cases) EXPECT_EQ(hl::detail::_stall_env_key(tag), key) << tag;
}

// The label joins the script's name without extension and the environment tag. The display name
// falls back to the tag when none is given, which the second host checks from the other side.
TEST_F(SettingsTest, RecordDerivesLabelDisplayNameAndLogPath) {
    hl::Hostlink a(hl::HostlinkOptions{.env = "ltx2env", .python_exe = "/x/python", .server_script = "/x/ltx_server.py",
                                       .repo_root = "/x"});
    EXPECT_EQ(a.label(), "ltx_server[ltx2env]");
    EXPECT_EQ(a.display_name(), "ltx2env");
    EXPECT_EQ(a.stall_policy(), hl::stall_policy_for("ltx2env"));
    const fs::path log = a.stderr_log_path();
    EXPECT_EQ(log.parent_path(), tsy::app_paths::logs_dir() / "backend");
    const std::string name = log.filename().string();
    ASSERT_EQ(name.rfind("ltx_server_ltx2env_", 0), 0u) << name;
    // This has to be an ASSERT: the loop below subtracts 23 from an unsigned size and cuts at
    // position 19, so a shorter name must end the test here. It also demands at least one
    // character between prefix and extension.
    ASSERT_GT(name.size(), std::string("ltx_server_ltx2env_.log").size());
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
    // The prefix is 19 characters long and ".log" adds 4, so the cut covers just the part between
    // them. The cast is needed because isdigit is undefined for negative char values.
    for (char c : name.substr(19, name.size() - 23)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << name;
    EXPECT_FALSE(fs::exists(log.parent_path())) << "the constructor creates no folder";

    hl::Hostlink b(hl::HostlinkOptions{.env = "ltx2env", .python_exe = "/x/python", .server_script = "/x/ltx_server.py",
                                       .repo_root = "/x", .display_name = "LTX video"});
    EXPECT_EQ(b.display_name(), "LTX video");
}

// In each row the GPU-idle limit is a third of the silence limit, such as 180 and 60. "fluxenv"
// has no engine key, yet it still gets a complete policy, with limits of 300 and 100.
TEST_F(SettingsTest, DefaultPoliciesPerEngine) {
    struct Row {
        const char* tag;
        double silence, gpu_idle, no_hb;
    };
    const Row rows[] = {
        {"zimageenv", 180, 60, 30}, {"flux2env", 180, 60, 30}, {"krea2env", 300, 100, 30},
        {"ltx2env", 600, 200, 30},  {"mattingenv", 600, 200, 30}, {"sam3env", 600, 200, 30},
        {"voidenv", 600, 200, 30},  {"fluxenv", 300, 100, 30},
    };
    for (const auto& r : rows) {
        hl::StallPolicy p = hl::stall_policy_for(r.tag);
        EXPECT_TRUE(p.enabled) << r.tag;
        EXPECT_DOUBLE_EQ(p.silence_sec, r.silence) << r.tag;
        EXPECT_DOUBLE_EQ(p.gpu_idle_silence_sec, r.gpu_idle) << r.tag;
        EXPECT_DOUBLE_EQ(p.no_heartbeat_sec, r.no_hb) << r.tag;
        EXPECT_DOUBLE_EQ(p.gpu_idle_pct, 5.0) << r.tag;
        EXPECT_EQ(p.min_gpu_samples, 3) << r.tag;
        EXPECT_EQ(p.commands, hl::detail::STALL_GUARDED_COMMANDS) << r.tag;
    }
    // The record's own default applies only to a policy built without the field.
    EXPECT_DOUBLE_EQ(hl::StallPolicy{}.no_heartbeat_sec, 45.0);
}

// A per-engine variable wins over the shared GEN one, and the shared one wins over the table of
// defaults. The guard switch follows the boolean reader, so an engine switch set to an empty text
// turns the guard on even where the shared switch is off.
TEST_F(SettingsTest, OverridesAndFloors) {
    using Vars = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Vars vars;
        const char* tag;
        bool enabled;
        double silence, gpu_idle, no_hb, pct;
        std::int64_t samples;
        int warnings;
    };
    // The rows show floors of 15 for both silence limits, 10 for the missing heartbeat, 0 for the
    // percentage and 1 for the sample count. The GPU-idle limit is also capped at the silence
    // limit: a shared silence of 5 becomes 15 and pulls zimageenv's 60 down to 15, and a GPU-idle
    // limit of 1000 ends at ltx2env's 600. Sample counts are cut, not rounded, so "2.9" gives 2.
    const Case cases[] = {
        {{{"TESSALY_GEN_STALL_GUARD", "0"}, {"TESSALY_LTX_STALL_GUARD", "1"}}, "ltx2env", true, 600, 200, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_GUARD", "0"}, {"TESSALY_LTX_STALL_GUARD", "1"}}, "zimageenv", false, 180, 60, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_GUARD", "0"}, {"TESSALY_LTX_STALL_GUARD", "1"}}, "fluxenv", false, 300, 100, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_GUARD", "0"}, {"TESSALY_MATTING_STALL_GUARD", ""}}, "mattingenv", true, 600, 200, 30, 5, 3, 0},
        {{{"TESSALY_MATTING_STALL_GUARD", "off"}}, "mattingenv", false, 600, 200, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_SILENCE_SEC", "5"}}, "zimageenv", true, 15, 15, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_GPU_IDLE_SILENCE_SEC", "1000"}}, "ltx2env", true, 600, 600, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_GPU_IDLE_SILENCE_SEC", "1"}}, "ltx2env", true, 600, 15, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_NO_HEARTBEAT_SEC", "3"}}, "ltx2env", true, 600, 200, 10, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_MIN_GPU_SAMPLES", "2.9"}}, "ltx2env", true, 600, 200, 30, 5, 2, 0},
        {{{"TESSALY_GEN_STALL_MIN_GPU_SAMPLES", "0"}}, "ltx2env", true, 600, 200, 30, 5, 1, 0},
        {{{"TESSALY_GEN_STALL_MIN_GPU_SAMPLES", "-4"}}, "ltx2env", true, 600, 200, 30, 5, 1, 0},
        // No whole number can be cut from these: the default stands.
        {{{"TESSALY_GEN_STALL_MIN_GPU_SAMPLES", "inf"}}, "ltx2env", true, 600, 200, 30, 5, 3, 1},
        {{{"TESSALY_GEN_STALL_MIN_GPU_SAMPLES", "nan"}}, "ltx2env", true, 600, 200, 30, 5, 3, 1},
        {{{"TESSALY_LTX_STALL_MIN_GPU_SAMPLES", "-inf"}}, "ltx2env", true, 600, 200, 30, 5, 3, 1},
        {{{"TESSALY_GEN_STALL_GPU_IDLE_PCT", "-1"}}, "ltx2env", true, 600, 200, 30, 0, 3, 0},
        // A per-engine setting that does not parse falls back to the table, not the shared one.
        {{{"TESSALY_LTX_STALL_SILENCE_SEC", "abc"}, {"TESSALY_GEN_STALL_SILENCE_SEC", "900"}},
         "ltx2env", true, 600, 200, 30, 5, 3, 1},
        {{{"TESSALY_LTX_STALL_SILENCE_SEC", "700"}, {"TESSALY_GEN_STALL_SILENCE_SEC", "900"}},
         "ltx2env", true, 700, 200, 30, 5, 3, 0},
        // A tag without an engine key reads only the shared settings.
        {{{"TESSALY_FLUX_STALL_SILENCE_SEC", "20"}}, "fluxenv", true, 300, 100, 30, 5, 3, 0},
        {{{"TESSALY_GEN_STALL_SILENCE_SEC", "900"}}, "fluxenv", true, 900, 100, 30, 5, 3, 0},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so the variables of one row are gone before the next row
        // resolves its policy.
        ScopedEnv e;
        std::string where = c.tag;
        for (const auto& [k, v] : c.vars) {
            e.set(k, v);
            where += " " + k + "=" + v;
        }
        tsy::logging::LogCapture capture;
        hl::StallPolicy p = hl::stall_policy_for(c.tag);
        EXPECT_EQ(p.enabled, c.enabled) << where;
        EXPECT_DOUBLE_EQ(p.silence_sec, c.silence) << where;
        EXPECT_DOUBLE_EQ(p.gpu_idle_silence_sec, c.gpu_idle) << where;
        EXPECT_DOUBLE_EQ(p.no_heartbeat_sec, c.no_hb) << where;
        EXPECT_DOUBLE_EQ(p.gpu_idle_pct, c.pct) << where;
        EXPECT_EQ(p.min_gpu_samples, c.samples) << where;
        // Rows that expect 0 also check that raising a value to its floor or lowering it to its
        // cap happens without a warning.
        EXPECT_EQ(static_cast<int>(capture.messages("", tsy::logging::Level::warning).size()), c.warnings) << where;
    }
}

TEST_F(SettingsTest, StallVerdictBoundaries) {
    // The percentage and the sample minimum keep the record's own defaults. The rows depend on
    // them: 4.9 percent counts as idle and 5.0 as busy, and three samples are enough where two are
    // not.
    hl::StallPolicy p;
    p.silence_sec = 600;
    p.gpu_idle_silence_sec = 200;
    p.no_heartbeat_sec = 30;
    // A fixed time instead of a clock makes the boundary rows repeatable.
    const double now = 10000.0;
    // Lets a row give each sample as seconds ago and percent; the verdict itself takes absolute
    // times.
    auto samples = [&](std::vector<std::pair<double, double>> ago_pct) {
        hl::GpuSamples s;
        for (auto [ago, pct] : ago_pct) s.emplace_back(now - ago, pct);
        return s;
    };
    struct Case {
        const char* what;
        double quiet, age, idle;
        hl::GpuSamples gpu;
        bool seen;
        std::optional<std::string> expected;
    };
    const std::string stopped = "engine stopped responding", none_ = "no progress", idle = "no progress, GPU idle";
    // Limits are inclusive: 30.0 gives a verdict where 29.9 does not. A heartbeat that was seen
    // and then lost needs only the short limit, while one never seen must wait for the full 600
    // seconds. With a fresh heartbeat, quiet alone is not enough: 5000 quiet seconds with a
    // reported idle of 2 give no verdict. In the GPU rows a sample 200.5 seconds old falls outside
    // the 200-second window, which leaves two samples, one too few.
    const Case cases[] = {
        {"pulse gone, quiet just short", 29.9, 30.0, 0.0, {}, true, std::nullopt},
        {"pulse gone, quiet reached", 30.0, 30.0, 0.0, {}, true, stopped},
        {"pulse gone but never seen", 30.0, 30.0, 0.0, {}, false, std::nullopt},
        {"no heartbeat at all, silence reached", 600.0, 600.0, 0.0, {}, false, none_},
        {"no heartbeat at all, silence short", 599.9, 599.9, 0.0, {}, false, std::nullopt},
        {"fresh heartbeat reporting long idle", 600.0, 1.0, 600.0, {}, true, none_},
        {"fresh heartbeat, idle short of silence", 600.0, 1.0, 599.9, {}, true, std::nullopt},
        {"fresh heartbeat, small idle", 5000.0, 1.0, 2.0, {}, true, std::nullopt},
        {"gpu idle, exactly enough samples", 200.0, 1.0, 200.0, samples({{200, 4.9}, {100, 0}, {1, 1}}), true, idle},
        {"gpu sample at the threshold is busy", 200.0, 1.0, 200.0, samples({{200, 5.0}, {100, 0}, {1, 1}}), true,
         std::nullopt},
        {"sample before the window does not count", 200.0, 1.0, 200.0, samples({{200.5, 0}, {100, 0}, {1, 1}}), true,
         std::nullopt},
        {"too few samples", 300.0, 1.0, 300.0, samples({{100, 0}, {1, 1}}), true, std::nullopt},
        {"quiet short of gpu-idle silence", 199.9, 1.0, 300.0, samples({{100, 0}, {50, 0}, {1, 1}}), true,
         std::nullopt},
        {"idle short of gpu-idle silence", 300.0, 1.0, 199.9, samples({{100, 0}, {50, 0}, {1, 1}}), true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        hl::StallInputs in{.now = now, .quiet_for = c.quiet, .heartbeat_age = c.age, .heartbeat_idle = c.idle,
                           .gpu_samples = c.gpu, .heartbeat_seen = c.seen};
        EXPECT_EQ(hl::detail::stall_verdict(p, in), c.expected) << c.what;
    }
}

TEST_F(SettingsTest, GuardWatchesOnlyItsCommandsWhileEnabled) {
    hl::Hostlink on(hl::HostlinkOptions{.env = "mattingenv", .python_exe = "/x", .server_script = "/x/s.py",
                                        .repo_root = "/x"});
    EXPECT_TRUE(on._should_use_stall_guard("run"));
    EXPECT_TRUE(on._should_use_stall_guard("temporal_smooth"));
    EXPECT_FALSE(on._should_use_stall_guard("load"));
    EXPECT_FALSE(on._should_use_stall_guard("unload"));
    ScopedEnv e("TESSALY_MATTING_STALL_GUARD", "0");
    // Built after the variable is set, so the policy this host resolves has the guard off, and
    // even a watched command is refused.
    hl::Hostlink off(hl::HostlinkOptions{.env = "mattingenv", .python_exe = "/x", .server_script = "/x/s.py",
                                         .repo_root = "/x"});
    EXPECT_FALSE(off._should_use_stall_guard("run"));
}

TEST_F(SettingsTest, CpuFieldsComeFromTheBudget) {
    EXPECT_EQ(hl::detail::_cpu_fields("matting_server"), tsy::cpu_budget::request_fields("matting_server"));
    // Without this check, two null values would also pass the comparison above.
    EXPECT_TRUE(hl::detail::_cpu_fields("matting_server").is_object());
}

// Unlike the sample count, a cap of 0 or less is not raised to 1: it means no cap, as do unset,
// unparsable and non-finite values. The message must appear in exactly those cases.
TEST_F(SettingsTest, TorchThreadCap) {
    // Lowered so that messages below info reach the capture. The checks in the loop are EXPECTs,
    // so a failed one still lets the test reach the line that sets the level to info.
    tsy::logging::set_level(tsy::logging::Level::debug);
    const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
        {"6", 6},          {"2.9", 2},           {"0", std::nullopt},   {"-3", std::nullopt},
        {std::nullopt, std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv e("TESSALY_GEN_TORCH_THREADS", value);
        tsy::logging::LogCapture capture;
        EXPECT_EQ(hl::detail::_torch_thread_cap(), expected) << value.value_or("<unset>");
        EXPECT_EQ(capture.contains("no chat helper in this build; torch keeps its default threads"),
                  !expected.has_value())
            << value.value_or("<unset>");
    }
    tsy::logging::set_level(tsy::logging::Level::info);
}

}  // namespace settings_test
