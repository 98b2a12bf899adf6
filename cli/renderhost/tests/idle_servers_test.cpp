// A frozen idle engine server never holds the next request: the real job server keeps each
// engine server between requests, and one that stopped answering while idle (SIGSTOP) is
// ended after a short grace when the next request needs the card for another engine, and
// a cancel of that request ends it as soon.
#include <gtest/gtest.h>

#include <signal.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "cli/renderhost/tests/real_servers.h"

namespace idle_servers_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

class FrozenIdleServer : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        write_clip("quay", 6, {64, 48}, cv::Scalar(90, 90, 90), [](cv::Mat& frame, int i) {
            cv::circle(frame, {20 + 3 * i, 24}, 8, cv::Scalar(0, 220, 240), cv::FILLED);
        });
        project = project_with_layer("quay", {"--frame", "0", "--text", "yellow"});
    }
    void TearDown() override {
        for (pid_t pid : frozen) ::kill(pid, SIGCONT);
        if (session && session->running()) {
            session->send_signal(SIGTERM);
            session->wait(60s);
        }
        RealJobServer::TearDown();
    }

    fs::path project;
    sp::Child* session = nullptr;
    std::vector<pid_t> frozen;
};

TEST_F(FrozenIdleServer, TheNextRequestEndsItAfterAShortGraceAndACancelReachesIt) {
    struct Step {
        const char* name;
        const char* freeze;  // the idle server stopped before the request; null: none
        const char* kind;
        Json params;
        bool cancel;  // the request's cancel file is written a second in
    };
    const Json retrack = {{"track_mode", "retrack"}};
    const Json removal = {{"layer_id", 1}, {"prompt", "an empty quay"}, {"sample_size", "48x64"},
                          {"num_inference_steps", 2}};
    const std::vector<Step> steps = {
        {"a track", nullptr, "sam3_track", Json::object(), false},
        {"fine detail with the segmentation server frozen", "maskserver", "mematte_alpha", Json::object(), false},
        {"a re-track with the matting host frozen", "alphahost", "sam3_track", retrack, false},
        {"a removal", nullptr, "void_cleanup", removal, false},
        {"a re-track with the removal server frozen", "erasehost", "sam3_track", retrack, false},
        {"a removal", nullptr, "void_cleanup", removal, false},
        {"a re-track cancelled while the frozen removal server is dropped", "erasehost", "sam3_track", retrack, true},
    };
    session = &serve({"--idle-timeout", "600"});
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        std::optional<pid_t> stopped;
        if (s.freeze) {
            const std::vector<pid_t> idle = descendants_named(session->pid(), s.freeze);
            ASSERT_EQ(idle.size(), 1u) << s.freeze << " is the idle server\n" << log_of(0);
            ASSERT_EQ(::kill(idle[0], SIGSTOP), 0);
            frozen.push_back(idle[0]);
            stopped = idle[0];
        }
        const auto t0 = std::chrono::steady_clock::now();
        const fs::path job = drop("step-" + std::to_string(++n), project, s.kind, s.params);
        if (s.cancel) {
            std::this_thread::sleep_for(1s);
            write_file(job / "cancel", "");
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(job / "result.json") || !session->running(); }, 240s))
            << log_of(0);
        ASSERT_TRUE(fs::exists(job / "result.json")) << log_of(0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Json result = tsy::json::loads(read_file(job / "result.json"));
        EXPECT_EQ(result.value("success", false), !s.cancel) << result.dump() << log_of(0);
        if (stopped) {
            // The frozen server's request bound is 120 s; a short grace, not that, is spent on
            // it. A job that waited the bound out takes longer than 120 s on any machine, so
            // the bound stops short of it and leaves the whole job's run under load the rest.
            EXPECT_LT(took, 100.0) << log_of(0);
            EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(*stopped); }, 20s));
        }
    }
    EXPECT_TRUE(session->running()) << log_of(0);
}

}  // namespace idle_servers_test
