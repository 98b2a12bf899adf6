// Flow pairs and guarded walks of the tracked trimap marks, on a synthetic texture that
// moves 3 pixels right per frame.
#include <gtest/gtest.h>

#include <atomic>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/mattes/trimap_mark_local_flow.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace trimap_mark_local_flow_test {

namespace fs = std::filesystem;
namespace tf = tsy::trimap_mark_local_flow;
using tsy::Json;

// Frames of a blurred noise texture, frame k shifted right by 3k pixels.
std::vector<std::string> moving_frames(const fs::path& dir, int count, int shift = 3) {
    cv::Mat texture(120, 240, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), 2.0);
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) {
        cv::Mat frame;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, shift * k, 0, 1, 0);
        cv::warpAffine(texture, frame, m, texture.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        names.push_back((dir / ("frame_" + std::to_string(k) + ".png")).string());
        cv::imwrite(names.back(), frame);
    }
    return names;
}

TEST(TrimapLocalFlow, PairJobsWriteTheirFlowFiles) {
    tsy::testing::TempDir tmp{"flow"};
    const auto frames = moving_frames(tmp.path(), 3);
    Json jobs = Json::array();
    for (int k = 0; k < 2; ++k)
        jobs.push_back(Json{{"a", frames[k]}, {"b", frames[k + 1]}, {"out", (tmp / "flows" / ("p" + std::to_string(k) + ".flo")).string()}});
    std::vector<std::pair<std::int64_t, std::int64_t>> done;
    std::atomic<int> checks{0};
    const auto written = tf::compute_pair_jobs(jobs, {240, 120},
                                               {.workers = 2,
                                                .check_cancel = [&] { ++checks; },
                                                .on_done = [&](std::int64_t d, std::int64_t t) { done.emplace_back(d, t); }});
    EXPECT_EQ(written, 2);
    EXPECT_EQ(done, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
    EXPECT_GE(checks.load(), 2);
    const cv::Mat flow = cv::readOpticalFlow((tmp / "flows" / "p0.flo").string());
    ASSERT_EQ(flow.size(), cv::Size(240, 120));
    EXPECT_NEAR(cv::mean(flow(cv::Rect(40, 20, 160, 80)))[0], 3.0, 0.5);  // the motion, right
    EXPECT_EQ(tsy::testing::names_in(tmp / "flows"), (std::vector<std::string>{"p0.flo", "p1.flo"}));

    // At another size the flow is in that size's pixels.
    Json half = Json::array({Json{{"a", frames[0]}, {"b", frames[1]}, {"out", (tmp / "half.flo").string()}}});
    tf::compute_pair_jobs(half, {120, 60}, {});
    EXPECT_NEAR(cv::mean(cv::readOpticalFlow((tmp / "half.flo").string())(cv::Rect(20, 10, 80, 40)))[0], 1.5, 0.4);

    // A cancel ends the work with its own failure; refusals come before any work.
    EXPECT_THROW(tf::compute_pair_jobs(jobs, {240, 120}, {.check_cancel = [] { throw tsy::JobCancelledError("stop"); }}),
                 tsy::JobCancelledError);
    EXPECT_THROW(tf::compute_pair_jobs(jobs, {240}, {}), tsy::ValueError);
    EXPECT_THROW(tf::compute_pair_jobs(Json::array({Json{{"a", frames[0]}}}), {240, 120}, {}), tsy::ValueError);
    Json missing = Json::array({Json{{"a", frames[0]}, {"b", (tmp / "gone.png").string()}, {"out", (tmp / "x.flo").string()}}});
    EXPECT_THROW(tf::compute_pair_jobs(missing, {240, 120}, {}), tsy::EngineError);
}

TEST(TrimapLocalFlow, GuardedWalksCarryAMarkUntilTheFlowFails) {
    tsy::testing::TempDir tmp{"walks"};
    const auto frames = moving_frames(tmp.path(), 4);
    cv::Mat inner(120, 240, CV_8UC1, cv::Scalar(0));
    inner(cv::Rect(100, 40, 30, 30)).setTo(255);
    cv::imwrite((tmp / "inner.png").string(), inner);
    // A mark at the right edge leaves the frame as the texture moves right.
    cv::Mat edge(120, 240, CV_8UC1, cv::Scalar(0));
    edge(cv::Rect(236, 40, 4, 30)).setTo(255);
    cv::imwrite((tmp / "edge.png").string(), edge);
    const Json walks = Json::array({
        Json{{"id", 7}, {"kind", "bg"}, {"marks", (tmp / "inner.png").string()}, {"start", 0}, {"stop", 3}},
        Json{{"id", "e"}, {"kind", "unknown"}, {"marks", (tmp / "edge.png").string()}, {"start", 0}, {"stop", 3}},
    });
    const auto result = tf::run_guarded_walks(walks, frames, {240, 120}, (tmp / "cache").string(),
                                              (tmp / "out").string(), {.workers = 2});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].first, 7);
    const Json& carried = result[0].second;
    ASSERT_EQ(carried.size(), 4u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(carried[k]["event"], "carried");
        EXPECT_EQ(carried[k]["frame"], k + 1);
    }
    EXPECT_EQ(carried[3], (Json{{"frame", 3}, {"event", "done"}}));
    // The mark moved with the texture: 9 pixels right after three frames.
    const cv::Mat last = cv::imread(carried[2]["file"].get<std::string>(), cv::IMREAD_UNCHANGED);
    cv::Moments m = cv::moments(last, true);
    EXPECT_NEAR(m.m10 / m.m00, 100 + 14.5 + 9, 1.5);
    EXPECT_EQ(result[1].second.back()["event"], "stopped");
    EXPECT_EQ(result[1].second.back()["reason"], "left the frame");
    // The flow pairs were kept in the cache for the next walk.
    EXPECT_FALSE(tsy::testing::names_in(tmp / "cache").empty());

    // A walk backwards, and refusals of walks that cannot run.
    const Json back = Json::array({Json{{"id", "b"}, {"kind", "bg"}, {"marks", (tmp / "inner.png").string()}, {"start", 2}, {"stop", 1}}});
    EXPECT_EQ(tf::run_guarded_walks(back, frames, {240, 120}, (tmp / "cache").string(), (tmp / "out").string(), {})[0]
                  .second.size(),
              2u);
    for (const Json& bad : {Json{{"id", 1}, {"kind", "fg"}, {"marks", "m.png"}, {"start", 0}, {"stop", 1}},
                            Json{{"id", 1}, {"kind", "bg"}, {"marks", "m.png"}, {"start", 0}, {"stop", 9}},
                            Json{{"id", "../x"}, {"kind", "bg"}, {"marks", "m.png"}, {"start", 0}, {"stop", 1}}})
        EXPECT_THROW(tf::run_guarded_walks(Json::array({bad}), frames, {240, 120}, "", "", {}), tsy::ValueError)
            << bad.dump();
}

// The flow files are the library's own .flo format, written and read without the
// library's by-name file access: the same bytes, and a short or foreign file is no flow.
TEST(TrimapLocalFlow, FlowFilesAreTheLibrarysFormat) {
    tsy::testing::TempDir tmp{"flo"};
    cv::Mat flow(7, 11, CV_32FC2);
    cv::RNG(3).fill(flow, cv::RNG::UNIFORM, -20.0, 20.0);
    ASSERT_TRUE(cv::writeOpticalFlow((tmp / "theirs.flo").string(), flow));
    tf::write_flow(tmp / "ours" / "ours.flo", flow);
    EXPECT_EQ(tsy::testing::read_file(tmp / "ours" / "ours.flo"), tsy::testing::read_file(tmp / "theirs.flo"));
    const std::optional<cv::Mat> back = tf::read_flow(tmp / "theirs.flo");
    ASSERT_TRUE(back);
    EXPECT_EQ(cv::norm(*back, flow, cv::NORM_INF), 0.0);
    const std::string whole = tsy::testing::read_file(tmp / "theirs.flo");
    tsy::testing::write_file(tmp / "short.flo", whole.substr(0, whole.size() - 1));
    tsy::testing::write_file(tmp / "other.flo", "PIEX" + whole.substr(4));
    EXPECT_FALSE(tf::read_flow(tmp / "short.flo"));
    EXPECT_FALSE(tf::read_flow(tmp / "other.flo"));
    EXPECT_FALSE(tf::read_flow(tmp / "none.flo"));
    fs::create_symlink(tmp / "theirs.flo", tmp / "link.flo");
    EXPECT_FALSE(tf::read_flow(tmp / "link.flo")) << "a link is never read as a flow";
}

// A guarded walk in the folders a job handed the server (pinned, as the server pins them):
// the walk's folder and the flow cache each swapped for a link to a folder outside once
// the first mark is written, planted as a link before the walk, and a link planted at a
// name the walk writes. Nothing outside changes; a refused walk names the folder.
TEST(TrimapLocalFlow, AWalksFoldersSwappedOrLinkedSendNothingOutside) {
    tsy::testing::TempDir tmp{"walk-links"};
    const auto frames = moving_frames(tmp.path(), 4);
    cv::Mat inner(120, 240, CV_8UC1, cv::Scalar(0));
    inner(cv::Rect(100, 40, 30, 30)).setTo(255);
    cv::imwrite((tmp / "inner.png").string(), inner);
    const Json walks = Json::array(
        {Json{{"id", "w1"}, {"kind", "bg"}, {"marks", (tmp / "inner.png").string()}, {"start", 0}, {"stop", 3}}});
    enum class Attack { swapped_after_first_mark, folder_planted_ahead, name_planted_ahead };
    struct Case {
        const char* folder;  // below the job's folder
        Attack attack;
        const char* name;    // the name planted ahead
        bool refused;
    };
    const Case cases[] = {
        {"walks/w1", Attack::swapped_after_first_mark, "", false},
        {"walks/w1", Attack::folder_planted_ahead, "", true},
        {"walks/w1", Attack::name_planted_ahead, "frame_2.png", false},
        {"cache", Attack::swapped_after_first_mark, "", true},
        {"cache", Attack::folder_planted_ahead, "", true},
        {"cache", Attack::name_planted_ahead, "frame_0__frame_1.flo", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " row " + std::to_string(n));
        const fs::path job = tmp / ("job" + std::to_string(n)), outside = tmp / ("outside" + std::to_string(n));
        ++n;
        fs::create_directories(job / "walks");
        tsy::testing::write_file(outside / "keep.txt", "keep");
        tsy::testing::write_file(outside / "frame_2.png", "theirs");
        tsy::testing::write_file(outside / "frame_0__frame_1.flo", "theirs");
        const fs::path folder = job / c.folder;
        if (c.attack == Attack::folder_planted_ahead) fs::create_symlink(outside, folder);
        if (c.attack == Attack::name_planted_ahead) {
            fs::create_directories(folder);
            fs::create_symlink(outside / c.name, folder / c.name);
        }
        const auto before = tsy::testing::tree_of(outside);
        const tsy::held_folder::Pin pinned(tsy::held_folder::HeldFolder::open(job));
        bool swapped = false;
        const auto check = [&] {
            if (c.attack != Attack::swapped_after_first_mark || swapped || !fs::exists(job / "walks/w1/frame_1.png"))
                return;
            tsy::testing::swap_for_link(folder, outside);
            swapped = true;
        };
        std::string refusal;
        try {
            const auto result = tf::run_guarded_walks(walks, frames, {240, 120}, (job / "cache").string(),
                                                      (job / "walks").string(), {.check_cancel = check});
            EXPECT_EQ(result.at(0).second.back()["event"], "done");
        } catch (const tsy::EngineError& e) {
            refusal = e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.refused) {
            EXPECT_NE(refusal.find(folder.string()), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
        }
        if (c.attack == Attack::swapped_after_first_mark && !c.refused) {
            EXPECT_TRUE(swapped);
            EXPECT_EQ(tsy::testing::names_in(job / "walks/w1.aside"),
                      (std::vector<std::string>{"frame_1.png", "frame_2.png", "frame_3.png"}))
                << "the walk went on in the folder it held";
        }
        if (c.attack == Attack::name_planted_ahead) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / c.name))) << "the link was replaced";
        }
    }
}

}  // namespace trimap_mark_local_flow_test
