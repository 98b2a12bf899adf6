// Flow pairs and guarded walks of the tracked trimap marks, on a synthetic texture that
// moves 3 pixels right per frame.
#include <gtest/gtest.h>

#include <atomic>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/trimap_mark_local_flow.h"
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

}  // namespace trimap_mark_local_flow_test
