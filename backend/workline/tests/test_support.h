#pragma once
// Shared fixture of the queue tests: private settings (a fresh config folder, so the
// auto-start and render back-end choices are the defaults unless a test sets them), a
// clock the test moves by hand, and a record of the outside calls the queue makes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/workline/outside_calls.h"
#include "backend/workline/workline.h"

namespace wl_test {

namespace fs = std::filesystem;
using namespace tsy::workline;
using tsy::Json;

using tsy::testing::ScopedEnv;
using tsy::testing::ScopedSettingsHome;

class QueueTest : public ::testing::Test {
protected:
    ScopedSettingsHome settings_{"wl-test"};
    ScopedEnv remote_{"TESSALY_REMOTE_BACKEND", std::nullopt};
    double now_ = 1000.0;
    // How far the wall clock was stepped (an NTP step, an operator): the steady clock stays.
    double stepped_ = 0.0;
    std::vector<std::string> calls_;  // outside calls, in order
    detail::ScopedOutsideCalls outside_{detail::OutsideCalls{
        .wall_clock = [this] { return now_ + stepped_; },
        .steady_clock = [this] { return now_; },
        .note_duration = [this](std::string_view kind, double s) {
            calls_.push_back(fmt::format("note_duration {} {:.1f}", kind, s));
        },
        .dump_recent = [this](std::string_view r) { calls_.push_back("dump_recent " + std::string(r)); },
        .driver_failed = [this](std::string_view d) { calls_.push_back("driver_failed " + std::string(d)); },
    }};
    tsy::logging::LogCapture logs_;
    GPUWorkline q_;

    // Debug lines (preview replacement) are part of what the tests read.
    QueueTest() { tsy::logging::set_level(tsy::logging::Level::debug); }
    ~QueueTest() override { tsy::logging::set_level(tsy::logging::Level::info); }

    static JobPtr job(JobType type, const std::string& clip, Json params = Json::object()) {
        return GPUJob::make(type, clip, {.params = std::move(params)});
    }
    // Submits and claims a job; the test fails when either step refuses.
    JobPtr run(JobType type, const std::string& clip, Json params = Json::object()) {
        JobPtr j = job(type, clip, std::move(params));
        EXPECT_TRUE(q_.submit(j));
        EXPECT_TRUE(q_.start_job(j));
        return j;
    }
    std::vector<std::string> lines(tsy::logging::Level min = tsy::logging::Level::debug) const {
        return logs_.messages("backend.workline", min);
    }
    bool logged(const std::string& text) const {
        for (const std::string& m : lines())
            if (m == text) return true;
        return false;
    }
    static std::vector<std::string> ids(const std::vector<JobPtr>& jobs) {
        std::vector<std::string> out;
        for (const JobPtr& j : jobs) out.push_back(j->id);
        return out;
    }
};

}  // namespace wl_test
