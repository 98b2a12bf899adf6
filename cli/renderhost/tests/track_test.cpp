// Segmentation tracks as farm tasks on the real job server, with the segmentation server
// and its CPU engine as its child: a track of a small object stopped as it begins its
// close-up pass (the session stopped by the farm manager, or the request's cancel file),
// run again, leaves the masks of a track that never stopped.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "cli/renderhost/tests/real_servers.h"

namespace track_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr int kFrames = 16;

// The bytes of every mask file of a layer folder, by name.
std::map<std::string, std::string> layer_masks(const fs::path& layer_dir) {
    return tsy::testing::files_by_name(layer_dir, ".png");
}

class FarmTrack : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        // A small yellow disc drifting over a grey plate: small enough for the close-up pass.
        write_clip("quay", kFrames, {160, 120}, cv::Scalar(90, 90, 90), [](cv::Mat& frame, int i) {
            cv::circle(frame, {30 + 5 * i, 40 + 2 * i}, 7, cv::Scalar(0, 220, 240), cv::FILLED);
        });
        for (auto& entry : fs::recursive_directory_iterator(tmp / "models"))
            if (entry.path().filename() == "sam3.1_multiplex.pt")
                faults = entry.path().parent_path() / "cpu_engine_faults.json";
        ASSERT_FALSE(faults.empty());
    }

    // A project of the clip with one layer prompted on the disc.
    fs::path make_project() { return project_with_layer("quay", {"--frame", "0", "--text", "yellow"}); }

    // The track's task and its request, dropped as a farm back end drops it.
    fs::path drop(const std::string& id, const fs::path& project) {
        return RealJobServer::drop(id, project, "sam3_track", Json::object());
    }

    // Whether the first pass has made every frame's mask: the close-up pass comes next.
    static bool first_pass_done(const fs::path& project) {
        return layer_masks(project / "alpha/Hard/layer_1").size() == static_cast<std::size_t>(kFrames);
    }

    fs::path faults;
};

TEST_F(FarmTrack, ATrackStoppedBeforeItsCloseUpPassEndsRunAgainAsOneThatNeverStopped) {
    const fs::path reference = make_project();
    const sp::RunResult whole = app({"run-job", reference.string()});
    ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    ASSERT_NE(whole.err.find("Crop-retracked"), std::string::npos) << "the close-up pass refined the disc\n"
                                                                   << whole.err;
    const auto uninterrupted = layer_masks(reference / "alpha/Hard/layer_1");
    ASSERT_EQ(uninterrupted.size(), static_cast<std::size_t>(kFrames));

    struct Case {
        const char* name;
        bool by_cancel_file;  // else the session is stopped with SIGTERM and the request reclaimed
    };
    const Case cases[] = {{"the session stopped by the farm manager", false}, {"the request's cancel file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = make_project();
        const std::string id = std::string("track-") + (c.by_cancel_file ? "cancelled" : "stopped");
        // Slowed, so the stop lands before the close-up pass has made much.
        write_file(faults, R"({"frame_delay_ms": 400})");
        const fs::path job = drop(id, project);
        const std::size_t first = servers.size();
        sp::Child& cut = serve({"--idle-timeout", "1"});
        ASSERT_TRUE(eventually([&] { return first_pass_done(project) || !cut.running(); }, 120s) && cut.running())
            << log_of(first) << ::testing::PrintToString(all_names(inbox)) << ::testing::PrintToString(all_names(job))
            << (fs::exists(job / "progress.json") ? read_file(job / "progress.json") : std::string());
        if (c.by_cancel_file) {
            write_file(job / "cancel", "");
            EXPECT_EQ(cut.wait(120s), std::optional<int>(0)) << log_of(first);
            const Json result = tsy::json::loads(read_file(job / "result.json"));
            EXPECT_NE(result.value("success", true), true) << result.dump();
        } else {
            cut.send_signal(SIGTERM);
            EXPECT_EQ(cut.wait(60s), std::optional<int>(143)) << log_of(first);
        }
        fs::remove(faults);

        // The next session reruns the stopped request; a cancelled one is asked for again.
        const fs::path rerun = c.by_cancel_file ? drop(id + "-again", project) : job;
        const std::size_t second = servers.size();
        sp::Child& next = serve({"--idle-timeout", "1", "--reclaim-orphans"});
        EXPECT_EQ(next.wait(180s), std::optional<int>(0)) << log_of(second);
        ASSERT_TRUE(fs::exists(rerun / "result.json")) << log_of(second);
        const Json result = tsy::json::loads(read_file(rerun / "result.json"));
        EXPECT_EQ(result["success"], true) << result.dump();
        tsy::testing::expect_same_files(layer_masks(project / "alpha/Hard/layer_1"), uninterrupted,
                                        "an uninterrupted track's");
    }
}

TEST_F(FarmTrack, AHostFrozenMidTrackLeavesTheProjectToTheHostThatTookItsJobOver) {
    // The whole host of a track (its session and its engine server) freezes past the
    // lease; another session takes the claim and the project lease over. Its track meets
    // the frozen run's in-flight folder, still held, and waits for it with the request
    // given back. Woken, the frozen run finds its job gone: its cancel keeps nothing, and
    // lets the folder go. The track then runs once more (on either session) and leaves an
    // uninterrupted track's masks, answered once.
    const fs::path reference = make_project();
    const sp::RunResult whole = app({"run-job", reference.string()});
    ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    const auto uninterrupted = layer_masks(reference / "alpha/Hard/layer_1");
    ASSERT_EQ(uninterrupted.size(), static_cast<std::size_t>(kFrames));

    const fs::path project = make_project();
    write_file(faults, R"({"frame_delay_ms": 400})");
    const fs::path job = drop("frozen", project);
    sp::Child& frozen = serve({"--idle-timeout", "60"});
    ASSERT_TRUE(eventually([&] { return layer_masks(project / "alpha/Hard/layer_1").size() >= 2 || !frozen.running(); },
                           120s) &&
                frozen.running())
        << log_of(0);
    signal_tree(frozen.pid(), SIGSTOP);
    fs::remove(faults);

    sp::Child& taker = serve({"--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(eventually([&] { return log_of(1).find("given back to wait for that job") != std::string::npos; }, 60s))
        << log_of(1);
    EXPECT_FALSE(fs::exists(job / "server.done")) << log_of(1);

    signal_tree(frozen.pid(), SIGCONT);
    ASSERT_TRUE(eventually([&] { return fs::exists(job / "server.done"); }, 180s)) << log_of(0) << log_of(1);
    EXPECT_EQ(read_file(job / "server.done"), "0") << log_of(1);
    write_file(inbox / ".stop", "");
    EXPECT_EQ(frozen.wait(60s), std::optional<int>(0)) << log_of(0);
    EXPECT_EQ(taker.wait(60s), std::optional<int>(0)) << log_of(1);
    EXPECT_NE(log_of(0).find("job frozen: no longer this session's"), std::string::npos) << log_of(0);
    // Answered once, by whichever session ran it again once the frozen run let it go.
    const std::string both = log_of(0) + log_of(1);
    const std::size_t first = both.find("job frozen: done marker written");
    EXPECT_NE(first, std::string::npos) << both;
    EXPECT_EQ(both.find("job frozen: done marker written", first + 1), std::string::npos) << both;
    EXPECT_NE(log_of(0).find("nothing of it is kept"), std::string::npos) << log_of(0);
    tsy::testing::expect_same_files(layer_masks(project / "alpha/Hard/layer_1"), uninterrupted,
                                    "an uninterrupted track's");
}

}  // namespace track_test
