/*
 * Tests the choice of the compute interpreter, the warning when that choice drifts from a recorded
 * baseline, the startup report and the lookup of CLI scripts. The fixture points the runtime
 * folder into a sandbox, so a test steers the resolution by setting variables and touching
 * interpreter files. The baseline that drift is measured against lives outside the fixture, and
 * both a snapshot and the startup log replace it. The drift tests therefore depend on order:
 * arrange, take the baseline, change the environment, resolve again, then read the captured log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/logging.h"
#include "backend/weightdirs/tests/test_support.h"

namespace compute_env_test {

namespace fs = std::filesystem;
namespace wd = tsy::weightdirs;
using tsy::logging::Level;
using wd::ComputeSource;
using wdtest::touch;

class ComputeEnv : public wdtest::Sandbox {
protected:
    void SetUp() override {
        // Runs first because the runtime folder is built from the sandbox's base_.
        Sandbox::SetUp();
        runtime_ = base_ / "rt";
        env("TESSALY_RUNTIME_PATH", runtime_.string());
        // A baseline left by an earlier test would make the first resolution here count as drift.
        wd::detail::forget_compute_baseline();
    }
    void TearDown() override {
        // The frozen flag is set through a free function and outlives the fixture, so it is put
        // back even when a test stops early.
        tsy::app_paths::set_frozen_build(false);
        wd::detail::forget_compute_baseline();
        Sandbox::TearDown();
    }
    // Only builds the path, for example <base>/rt/envs/computeenv/bin/python; a test must touch it
    // before the resolution can find a file there.
    fs::path interpreter(const char* env_name) { return runtime_ / "envs" / env_name / "bin" / "python"; }
    std::vector<std::string> drift_warnings(const tsy::logging::LogCapture& cap) {
        return cap.messages("compute_env", Level::warning);
    }
    fs::path runtime_;
};

TEST_F(ComputeEnv, ResolutionOrder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string_view> legacy;
        // A callable, so that the expected path is worked out after arrange has run, with the
        // fixture's folders in reach.
        std::function<fs::path()> expected_path;
        ComputeSource expected_source;
    };
    const std::string_view sam3_var = "TESSALY_SAM3ENV_PYTHON";
    const Case cases[] = {
        {"own variable wins over the unified one, expanded and untested",
         [&] { env("TESSALY_SAM3ENV_PYTHON", "~/py/bin/python"); env("TESSALY_COMPUTE_PYTHON", "/u/python"); },
         sam3_var, [&] { return base_ / "home" / "py" / "bin" / "python"; }, ComputeSource::per_engine_override},
        {"empty own variable falls through",
         [&] { env("TESSALY_SAM3ENV_PYTHON", ""); env("TESSALY_COMPUTE_PYTHON", "/u/python"); },
         sam3_var, [] { return fs::path("/u/python"); }, ComputeSource::compute_override},
        {"no engine named: own variables are not read",
         [&] { env("TESSALY_SAM3ENV_PYTHON", "/own"); env("TESSALY_COMPUTE_PYTHON", "/u/python"); },
         std::nullopt, [] { return fs::path("/u/python"); }, ComputeSource::compute_override},
        {"former environment name alone", [&] { touch(interpreter("freshprobe")); },
         sam3_var, [&] { return interpreter("freshprobe"); }, ComputeSource::computeenv},
        {"computeenv before freshprobe",
         [&] { touch(interpreter("freshprobe")); touch(interpreter("computeenv")); },
         sam3_var, [&] { return interpreter("computeenv"); }, ComputeSource::computeenv},
        {"a folder is no interpreter", [&] { fs::create_directories(interpreter("computeenv")); },
         sam3_var, [] { return wd::detail::sys_executable(); }, ComputeSource::sys_executable},
        {"frozen build names the expected place", [] { tsy::app_paths::set_frozen_build(true); },
         sam3_var, [&] { return interpreter("computeenv"); }, ComputeSource::computeenv},
        {"development run", [] {}, sam3_var, [] { return wd::detail::sys_executable(); },
         ComputeSource::sys_executable},
    };
    for (const Case& c : cases) {
        // All cases share one sandbox, so each starts by undoing the one before. Without this, the
        // freshprobe file of the fifth case would still be there in the sixth, which expects the
        // fallback to sys_executable because only a folder stands at the computeenv place.
        fs::remove_all(runtime_);
        env("TESSALY_SAM3ENV_PYTHON", std::nullopt);
        env("TESSALY_COMPUTE_PYTHON", std::nullopt);
        tsy::app_paths::set_frozen_build(false);
        c.arrange();
        const auto [path, source] = wd::detail::_resolve_compute_python(c.legacy);
        EXPECT_EQ(path, c.expected_path()) << c.name;
        EXPECT_EQ(source, c.expected_source) << c.name;
    }
}

TEST_F(ComputeEnv, DriftIsWarnedOncePerEngineBetweenBaselines) {
    touch(interpreter("computeenv"));
    tsy::logging::LogCapture cap;
    env("TESSALY_COMPUTE_PYTHON", "/elsewhere/python");
    wd::compute_python("TESSALY_VOIDENV_PYTHON", "voidenv");
    EXPECT_TRUE(drift_warnings(cap).empty());  // no baseline yet

    // The override must be gone before the snapshot. Otherwise the baseline would already hold
    // /elsewhere/python and the calls below would show no drift.
    env("TESSALY_COMPUTE_PYTHON", std::nullopt);
    wd::snapshot_compute_env();
    env("TESSALY_COMPUTE_PYTHON", "/elsewhere/python");
    // The first round warns for each of the five engines; the second resolves the same paths again
    // and must add nothing.
    for (int i = 0; i < 2; ++i)
        for (const auto& row : wd::COMPUTE_ENGINES)
            EXPECT_EQ(wd::compute_python(row.legacy_env_var, row.legacy_env_name), "/elsewhere/python");
    // Neither a call without an engine nor one with a variable outside the engine table has a
    // baseline entry to compare with, so the count below stays at five.
    wd::compute_python();
    wd::compute_python("TESSALY_OTHER_PYTHON", "otherenv");
    const std::vector<std::string> warned = drift_warnings(cap);
    // Fatal on a mismatch, since the next check indexes into the list.
    ASSERT_EQ(warned.size(), 5u);
    EXPECT_EQ(warned[1], "compute env CHANGED since startup for TESSALY_VOIDENV_PYTHON: " +
                             interpreter("computeenv").string() +
                             " -> /elsewhere/python (this engine subprocess will run on a "
                             "different interpreter than the rest of the app)");

    cap.clear();
    // The override is still in force, so the new baseline records /elsewhere/python and the same
    // answers no longer differ.
    wd::snapshot_compute_env();
    for (const auto& row : wd::COMPUTE_ENGINES) wd::compute_python(row.legacy_env_var, row.legacy_env_name);
    EXPECT_TRUE(drift_warnings(cap).empty());
}

TEST_F(ComputeEnv, DriftLabelFallsBackToTheFolderName) {
    // No interpreter file exists in this runtime folder, so the baseline holds the sys_executable
    // path, from which "/x" differs.
    wd::snapshot_compute_env();
    tsy::logging::LogCapture cap;
    // A key outside the baseline is never compared, whatever its label would be.
    wd::detail::_warn_if_drifted(std::nullopt, "sam3env", "/x");
    EXPECT_TRUE(drift_warnings(cap).empty());
    wd::detail::_warn_if_drifted("TESSALY_SAM3ENV_PYTHON", "sam3env", "/x");
    ASSERT_EQ(drift_warnings(cap).size(), 1u);
    EXPECT_NE(drift_warnings(cap)[0].find("for TESSALY_SAM3ENV_PYTHON: "), std::string::npos);
}

TEST_F(ComputeEnv, DescribeChangesNoState) {
    touch(interpreter("computeenv"));
    wd::snapshot_compute_env();
    env("TESSALY_COMPUTE_PYTHON", "/elsewhere/python");
    tsy::logging::LogCapture cap;
    const wd::ComputeEnvReport report = wd::describe_compute_env();
    EXPECT_TRUE(drift_warnings(cap).empty());
    ASSERT_EQ(report.engines.size(), 5u);
    EXPECT_EQ(report.engines[2].label, "LTX (legacy)");
    EXPECT_EQ(report.engines[2].source, ComputeSource::compute_override);
    // Still warns, which shows that describing neither took a new baseline nor used up this
    // engine's single warning.
    wd::compute_python("TESSALY_LTXENV_PYTHON", "ltxenv");
    EXPECT_EQ(drift_warnings(cap).size(), 1u);
}

TEST_F(ComputeEnv, StartupLog) {
    touch(interpreter("computeenv"));
    tsy::logging::LogCapture cap;
    wd::ComputeEnvReport report = wd::log_compute_env();
    EXPECT_TRUE(report.unified());
    EXPECT_EQ(cap.messages("compute_env"),
              std::vector<std::string>{"compute env UNIFIED (6->1): all 5 engines -> " +
                                       interpreter("computeenv").string() + " [computeenv]"});

    cap.clear();
    // One engine's own variable is enough to split the report: four engines stay on the shared
    // interpreter and one leaves it, which makes two.
    env("TESSALY_LTX2ENV_PYTHON", "/own/python");
    report = wd::log_compute_env();
    EXPECT_FALSE(report.unified());
    const std::string shared = interpreter("computeenv").string();
    // Labels are padded to eight characters before the space and arrow. "LTX (legacy)" has twelve,
    // so it is kept whole and pushes its arrow to the right.
    EXPECT_EQ(cap.messages("compute_env", Level::warning),
              (std::vector<std::string>{
                  "compute env SPLIT: 5 engines across 2 interpreters --",
                  "  SAM3     -> " + shared + " [computeenv]",
                  "  VOID     -> " + shared + " [computeenv]",
                  "  LTX (legacy) -> " + shared + " [computeenv]",
                  "  LTX2     -> /own/python [per-engine-override]",
                  "  Z-Image  -> " + shared + " [computeenv]",
              }));
    // The log took the new baseline: the override is no drift any more.
    cap.clear();
    wd::compute_python("TESSALY_LTX2ENV_PYTHON", "ltx2env");
    EXPECT_TRUE(drift_warnings(cap).empty());
}

TEST(ComputeEnvReport, Unified) {
    using R = wd::ComputeEnvReport;
    // Unified means exactly one distinct interpreter, so a report with no engines does not
    // qualify.
    const R none;
    EXPECT_TRUE(none.interpreters().empty());
    EXPECT_FALSE(none.unified());
    R one;
    for (int i = 0; i < 5; ++i) one.engines.push_back({"e", "/p", ComputeSource::computeenv});
    EXPECT_TRUE(one.unified());
    R two = one;
    // The sixth row brings a second path; the five equal rows still count as one interpreter,
    // hence two.
    two.engines.push_back({"f", "/q", ComputeSource::compute_override});
    EXPECT_EQ(two.interpreters().size(), 2u);
    EXPECT_FALSE(two.unified());
}

// The steps build on each other in one cli folder, so their order matters. With nothing on disk
// the .py path is answered anyway; a lone .pyc replaces it, and the .py wins again once it exists.
TEST_F(ComputeEnv, CliScriptPrefersTheSourceForm) {
    const fs::path cli = install_ / "cli";
    EXPECT_EQ(wd::resolve_cli_script(install_, "matting_server.py"), cli / "matting_server.py");
    touch(cli / "matting_server.pyc");
    EXPECT_EQ(wd::resolve_cli_script(install_, "matting_server.py"), cli / "matting_server.pyc");
    touch(cli / "matting_server.py");
    EXPECT_EQ(wd::resolve_cli_script(install_, "matting_server.py"), cli / "matting_server.py");
    fs::create_directories(cli / "tool");
    touch(cli / "tool.pyc");
    EXPECT_EQ(wd::resolve_cli_script(install_, "tool"), cli / "tool");  // a folder counts
    EXPECT_EQ(wd::resolve_cli_script(install_, "bare"), cli / "bare");
    // A name without an extension also falls back to its .pyc when nothing stands at the bare
    // name.
    touch(cli / "bare2.pyc");
    EXPECT_EQ(wd::resolve_cli_script(install_, "bare2"), cli / "bare2.pyc");
}

}  // namespace compute_env_test
