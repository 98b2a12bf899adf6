// Edge Fix as a farm task on the real job server: a session stopped by the farm manager
// (SIGTERM) or lost outright (SIGKILL) while the run writes its frames leaves no half-made
// version for good; the next session reruns the request and leaves one whole version.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/tests/memory_group.h"
#include "cli/renderhost/tests/real_servers.h"

namespace edge_fix_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr int kFrames = 40;

// The names a folder holds, hidden ones (a layer's run bookkeeping) left out.
std::vector<std::string> shown_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string& name : all_names(folder))
        if (name.front() != '.') out.push_back(name);
    return out;
}

class FarmEdgeFix : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        const fs::path seq = tmp / "plates" / "edge";
        fs::create_directories(seq);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(40, 160, 30));
            cv::circle(frame, {200 + 4 * i, 180}, 70, cv::Scalar(40, 60, 200), cv::FILLED);
            char file[64];
            std::snprintf(file, sizeof file, "edge.%04d.png", 1001 + i);
            ASSERT_TRUE(cv::imwrite((seq / file).string(), frame));
        }
        const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        project = made.out.substr(0, made.out.find('\n'));
        const sp::RunResult layer =
            app({"add-layer", project.string(), "--frame", "0", "--box", "0.2", "0.2", "0.6", "0.8"});
        ASSERT_EQ(layer.exit_code, 0) << layer.err;
        write_soft(project, kFrames, {640, 360}, [](int i) { return cv::Point(200 + 4 * i, 180); }, 70);
    }

    // The layer's Soft mattes where Edge Fix reads them: discs of `radius` round the
    // centre of each frame, a soft ring at their edge.
    static void write_soft(const fs::path& project, int frames, cv::Size size,
                           const std::function<cv::Point(int)>& centre, int radius) {
        const fs::path soft = project / "review/layer_1/.review_fix";
        fs::create_directories(soft);
        const int ring = std::max(4, radius / 25);
        for (int i = 0; i < frames; ++i) {
            cv::Mat alpha(size, CV_8U, cv::Scalar(0));
            cv::circle(alpha, centre(i), radius + ring, cv::Scalar(128), cv::FILLED);
            cv::circle(alpha, centre(i), radius - ring, cv::Scalar(255), cv::FILLED);
            char file[64];
            std::snprintf(file, sizeof file, "alpha_%06d.png", 1001 + i);
            ASSERT_TRUE(cv::imwrite((soft / file).string(), alpha));
        }
    }

    fs::path drop(const std::string& id) {
        return RealJobServer::drop(id, project, "edge_extend",
                                   {{"layer_id", 1}, {"edge_slice", "colour"}, {"soft_shift", 0}, {"soft_from", 0}});
    }
    fs::path versions() const { return project / "cleanup/edge_extend/layer_1"; }
    std::size_t frames_written() const {
        const std::vector<std::string> made = shown_names(versions());
        return made.empty() ? 0 : shown_names(versions() / made.front() / "frames").size();
    }

    fs::path project;
};

TEST_F(FarmEdgeFix, ASessionCutShortWhileTheRunWritesLeavesNoHalfMadeVersion) {
    struct Case {
        const char* name;
        int signal;
        std::optional<int> exit;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM, 143}, {"SIGKILL", SIGKILL, -SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(versions());
        const std::string id = std::string("edge-") + c.name;
        const fs::path job = drop(id);
        const std::size_t first = servers.size();
        sp::Child& cut = serve({});
        ASSERT_TRUE(eventually([&] { return frames_written() >= 2 || !cut.running(); }, 120s) && cut.running())
            << "the Edge Fix never wrote its frames\n" << log_of(first);
        cut.send_signal(c.signal);
        EXPECT_EQ(cut.wait(60s), c.exit) << log_of(first);
        EXPECT_FALSE(fs::exists(job / "result.json"));
        if (c.signal == SIGTERM) {
            EXPECT_EQ(shown_names(versions()), std::vector<std::string>{}) << "a half-made version stays\n"
                                                                           << log_of(first);
        }

        const std::size_t second = servers.size();
        sp::Child& next = serve({"--idle-timeout", "1", "--reclaim-orphans"});
        EXPECT_EQ(next.wait(180s), std::optional<int>(0)) << log_of(second);
        ASSERT_TRUE(fs::exists(job / "result.json")) << log_of(second);
        EXPECT_EQ(tsy::json::loads(read_file(job / "result.json"))["success"], true) << read_file(job / "result.json");
        const std::vector<std::string> kept = shown_names(versions());
        ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
        EXPECT_TRUE(fs::is_regular_file(versions() / kept.front() / "params.json")) << kept.front();
        EXPECT_EQ(shown_names(versions() / kept.front() / "frames").size(), static_cast<std::size_t>(kFrames));
    }
}

// An inbox holding an Edge Fix of HD frames and, behind it, a track of another project,
// served in a memory group too small for the Edge Fix to read ahead and write behind: both
// requests are answered (the Edge Fix done one frame at a time, or failed saying it ran out
// of memory at the group's limit), and the session serves on rather than being the process
// the kernel ends.
TEST_F(FarmEdgeFix, AnEdgeFixThatOutgrowsTheSessionsMemoryIsAnsweredAndTheSessionServesOn) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    constexpr int kHdFrames = 6;
    std::string why;
    const auto group = tsy::test_memory_group::MemoryGroup::make_for_this_build(400 * 1024 * 1024, &why);
    if (!group) GTEST_SKIP() << why;
    cv::Mat plate(1080, 1920, CV_8UC3);
    cv::randu(plate, cv::Scalar(30, 140, 20), cv::Scalar(60, 180, 50));
    write_clip("hd", kHdFrames, plate.size(), cv::Scalar(), [&](cv::Mat& frame, int i) {
        plate.copyTo(frame);
        cv::circle(frame, {600 + 6 * i, 540}, 260, cv::Scalar(40, 60, 200), cv::FILLED);
    });
    const fs::path hd = project_with_layer("hd", {"--frame", "0", "--box", "0.2", "0.2", "0.6", "0.8"});
    write_soft(hd, kHdFrames, plate.size(), [](int i) { return cv::Point(600 + 6 * i, 540); }, 260);
    const fs::path fix = RealJobServer::drop(
        "edge-hd", hd, "edge_extend", {{"layer_id", 1}, {"edge_slice", "colour"}, {"soft_shift", 0}, {"soft_from", 0}});
    const fs::path track = RealJobServer::drop("track-after", project, "sam3_track", Json::object());

    wrap = [&group](const std::vector<std::string>& argv) { return group->wrap(argv); };
    sp::Child& session = serve({"--idle-timeout", "3"});
    EXPECT_EQ(session.wait(300s), std::optional<int>(0)) << log_of(0) << "\nthe group's out-of-memory kills: "
                                                         << group->oom_kills();
    ASSERT_TRUE(fs::exists(fix / "result.json")) << log_of(0);
    const Json fixed = tsy::json::loads(read_file(fix / "result.json"));
    if (!fixed.value("success", false)) {
        const std::string text = fixed.dump();
        EXPECT_NE(text.find("Edge Fix ran out of the host's memory"), std::string::npos) << text;
        EXPECT_NE(text.find("give the job more memory"), std::string::npos) << text;
        EXPECT_EQ(shown_names(hd / "cleanup/edge_extend/layer_1"), std::vector<std::string>{});
    }
    ASSERT_TRUE(fs::exists(track / "result.json")) << log_of(0);
    EXPECT_EQ(tsy::json::loads(read_file(track / "result.json")).value("success", false), true)
        << read_file(track / "result.json") << log_of(0);
    std::fprintf(stderr, "the session's group: limit 400 MiB, peak %lld MiB; the Edge Fix %s\n",
                 static_cast<long long>(group->peak().value_or(0) >> 20),
                 fixed.value("success", false) ? "done" : "failed for memory");
}

}  // namespace edge_fix_test
