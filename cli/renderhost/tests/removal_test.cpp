// Object-removal farm tasks on the real job server, with the removal server and its CPU
// engine as its child: a task that succeeds, and sessions cut short while the removal
// server works, whose requests the next session reclaims and runs to the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/crafted_stills.h"
#include "backend/shotdirs/tree.h"
#include "cli/renderhost/tests/real_servers.h"

namespace removal_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

class Removal : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        make_project();
    }

    // Six small frames with a square to remove, a layer with its box, and the layer's hard
    // masks where a track leaves them.
    void make_project() {
        const fs::path seq = tmp / "plates" / "quay";
        fs::create_directories(seq);
        for (int i = 1; i <= 6; ++i) {
            cv::Mat frame(36, 64, CV_8UC3, cv::Scalar(40, 90, 160));
            cv::rectangle(frame, cv::Rect(18 + i, 10, 12, 12), cv::Scalar(250, 250, 250), cv::FILLED);
            cv::imwrite((seq / ("quay." + std::to_string(1000 + i) + ".png")).string(), frame);
        }
        const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        project = made.out.substr(0, made.out.find('\n'));
        const sp::RunResult layer =
            app({"add-layer", project.string(), "--frame", "0", "--name", "Square", "--box", "0.25", "0.2", "0.6", "0.7"});
        ASSERT_EQ(layer.exit_code, 0) << layer.err;
        layer_id = tsy::json::loads(layer.out).at("layer_id").get<std::int64_t>();
        const fs::path masks = project / tsy::shotdirs::alpha_layer_subdir("sam", layer_id);
        fs::create_directories(masks);
        int n = 0;
        for (const auto& entry : fs::directory_iterator(project / tsy::shotdirs::frames_subdir())) {
            if (entry.path().extension() != ".png") continue;
            cv::Mat mask(36, 64, CV_8UC1, cv::Scalar(0));
            cv::rectangle(mask, cv::Rect(16, 8, 26, 16), cv::Scalar(255), cv::FILLED);
            ASSERT_TRUE(cv::imwrite((masks / entry.path().filename()).string(), mask));
            ++n;
        }
        ASSERT_EQ(n, 6);
    }

    // The removal's task and its request, dropped as a farm back end drops it.
    fs::path drop(const std::string& id) {
        return RealJobServer::drop(id, project, "void_cleanup",
                                   {{"layer_id", layer_id},
                                    {"prompt", "an empty quay"},
                                    {"sample_size", "32x64"},
                                    {"num_inference_steps", 2}});
    }

    // The job folder holds the removal's success, and the layer holds `versions` runs (a
    // cut run leaves none), the latest with every frame delivered.
    void expect_removed(const fs::path& job, std::size_t versions) {
        ASSERT_TRUE(fs::exists(job / "server.done"));
        EXPECT_EQ(read_file(job / "server.done"), "0");
        const Json result = tsy::json::loads(read_file(job / "result.json"));
        EXPECT_EQ(result["success"], true) << result.dump();
        const fs::path layer = project / "cleanup/Cleanup" / ("layer_" + std::to_string(layer_id));
        std::vector<std::string> runs;
        for (const auto& name : all_names(layer))
            if (name.starts_with("v")) runs.push_back(name);
        ASSERT_EQ(runs.size(), versions) << ::testing::PrintToString(all_names(layer));
        int delivered = 0;
        for (const auto& entry : fs::directory_iterator(layer / runs.back() / "frames"))
            delivered += entry.is_regular_file();
        EXPECT_EQ(delivered, 6) << runs.back();
    }

    fs::path project;
    std::int64_t layer_id = 0;
};

TEST_F(Removal, AFarmTaskRemovesTheObjectOnTheCpuEngine) {
    const fs::path job = drop("remove-square");
    sp::Child& s = serve({"--idle-timeout", "1"}, env);
    EXPECT_EQ(s.wait(120s), std::optional<int>(0)) << log_of(0);
    expect_removed(job, 1);
    EXPECT_EQ(all_names(inbox), std::vector<std::string>{".renderhost.lock"});
}

TEST_F(Removal, ASessionCutShortInPassOneLeavesTheRequestForTheNextSession) {
    // SIGTERM (scancel) stops the removal and keeps the claim; SIGKILL (a lost node) leaves
    // the removal server to its parent watchdog. Either way the next session runs it again.
    struct Case {
        const char* name;
        int signal;
        std::optional<int> exit;
        std::size_t runs_left;  // run folders the cut run leaves once the next run has swept
    };
    // A killed run cannot clean up after itself, but its folder has no live holder: the
    // next run sweeps it whatever its age.
    const Case cases[] = {{"SIGTERM", SIGTERM, 143, 0}, {"SIGKILL", SIGKILL, -SIGKILL, 0}};
    std::size_t versions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("cut-") + c.name;
        const fs::path job = drop(id);
        // The removal server holds every request a while, so the cut lands inside Pass 1.
        sp::Environ slow = env;
        slow["TESSALY_ERASEHOST_TEST_STALL_MS"] = "4000";
        const std::size_t first = servers.size();
        sp::Child& cut = serve({}, slow);
        ASSERT_TRUE(eventually([&] {
            return fs::exists(job / "progress.json") &&
                   read_file(job / "progress.json").find("Erasing") != std::string::npos;
        })) << log_of(first);
        const std::vector<pid_t> removal = descendants_named(cut.pid(), "erasehost");
        ASSERT_EQ(removal.size(), 1u) << log_of(first);
        cut.send_signal(c.signal);
        EXPECT_EQ(cut.wait(60s), c.exit) << log_of(first);
        // Its removal server does not outlive it by more than a few seconds: stopped with
        // the session, or, once nothing can stop it, ended by its own parent watchdog (it
        // reads no line while it works).
        EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(removal[0]); }, 20s));
        EXPECT_FALSE(fs::exists(job / "server.done"));
        EXPECT_FALSE(fs::exists(job / "result.json"));
        EXPECT_TRUE(fs::exists(inbox / (id + ".json.claimed")));

        const std::size_t second = servers.size();
        sp::Child& next = serve({"--idle-timeout", "1", "--reclaim-orphans"}, env);
        EXPECT_EQ(next.wait(120s), std::optional<int>(0)) << log_of(second);
        versions += c.runs_left + 1;
        expect_removed(job, versions);
        EXPECT_EQ(all_names(inbox), std::vector<std::string>{".renderhost.lock"});
    }
}

TEST_F(Removal, AFrozenRemovalServerIsEndedAndTheWorkerServesOn) {
    // The removal server stopped (SIGSTOP) inside Pass 1 sends nothing more: once the
    // stall bound has passed it is ended, the request fails naming the stall, and the
    // same worker runs the next request with a new removal server.
    sp::Environ quick = env;
    quick["TESSALY_GEN_STALL_SILENCE_SEC"] = "15";
    quick["TESSALY_GEN_STALL_NO_HEARTBEAT_SEC"] = "10";
    const fs::path frozen = drop("frozen");
    sp::Child& s = serve({"--idle-timeout", "1"}, quick);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(frozen / "progress.json") &&
               read_file(frozen / "progress.json").find("Erasing") != std::string::npos;
    })) << log_of(0);
    const std::vector<pid_t> removal = descendants_named(s.pid(), "erasehost");
    ASSERT_EQ(removal.size(), 1u) << log_of(0);
    ASSERT_EQ(::kill(removal[0], SIGSTOP), 0);
    const fs::path after = drop("after-frozen");

    ASSERT_TRUE(eventually([&] { return fs::exists(frozen / "server.done"); }, 120s)) << log_of(0);
    EXPECT_EQ(read_file(frozen / "server.done"), "1");
    const Json result = tsy::json::loads(read_file(frozen / "result.json"));
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result["error"].get<std::string>().find("stalled"), std::string::npos) << result.dump();
    EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(removal[0]); }, 20s));

    EXPECT_EQ(s.wait(120s), std::optional<int>(0)) << log_of(0);
    EXPECT_EQ(read_file(after / "server.done"), "0") << log_of(0);
    EXPECT_EQ(tsy::json::loads(read_file(after / "result.json"))["success"], true);
}

// A frame of the project whose header declares a picture far beyond the bound (a few
// bytes that would decode to gigabytes in the session's own process): the request fails
// on its own, naming the frame, and the same session serves the next request.
TEST_F(Removal, AFrameBeyondTheBoundFailsItsRequestAndTheSessionServesOn) {
    std::vector<fs::path> frames;
    for (const auto& entry : fs::directory_iterator(project / tsy::shotdirs::frames_subdir()))
        if (entry.path().extension() == ".png") frames.push_back(entry.path());
    std::sort(frames.begin(), frames.end());
    ASSERT_EQ(frames.size(), 6u);
    const fs::path frame = frames[2];
    const std::string good = read_file(frame);
    tsy::testing::crafted::write(frame, tsy::testing::crafted::png(40000, 40000));
    const fs::path bad = drop("huge-frame");
    sp::Child& s = serve({"--idle-timeout", "3"}, env);
    ASSERT_TRUE(eventually([&] { return fs::exists(bad / "server.done"); }, 120s)) << log_of(0);
    EXPECT_EQ(read_file(bad / "server.done"), "1");
    const Json result = tsy::json::loads(read_file(bad / "result.json"));
    EXPECT_EQ(result["success"], false);
    const std::string error = result.value("error", std::string());
    EXPECT_NE(error.find(frame.filename().string()), std::string::npos) << result.dump();
    EXPECT_NE(error.find("40000x40000 pixels, beyond the bound"), std::string::npos) << result.dump();

    write_file(frame, good);
    const fs::path after = drop("after-huge-frame");
    EXPECT_EQ(s.wait(120s), std::optional<int>(0)) << log_of(0);
    EXPECT_EQ(read_file(after / "server.done"), "0") << log_of(0);
}

}  // namespace removal_test
