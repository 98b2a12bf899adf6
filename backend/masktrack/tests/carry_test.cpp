// The trimap mark carry over a recording tracker that writes a mask file per seed and frame.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/masktrack/masktrack.h"

namespace carry_test {

namespace fs = std::filesystem;
using namespace tsy;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

// Stands in for the real tracker: it logs each session request in calls, keeps the latest start
// and close parameters, and fails on demand. State lasts across sessions on one instance; prompted
// is never cleared, so a later propagate also writes files for ids prompted earlier.
class SessionTracker : public clients::SAM3Tracker {
public:
    std::vector<std::string> calls;
    Json start_params;
    std::vector<std::int64_t> prompted;
    Json close_params;
    bool fail_prompt = false;
    bool fail_close = false;
    bool skip_object_3 = false;

    std::string type_name() const override { return "SessionTracker"; }
    void cancel() override {}
    Json warmup(bool) override { return Json::object(); }
    void shutdown() override {}
    Json segment_frame_interactive(const Json&, const clients::TrackerCallbacks&) override { return {}; }
    Json edit_frame_mask(const Json&) override { return {}; }
    Json reclaim_vram() override { return {}; }
    Json start_video_session(const fs::path&, const Json& params, const clients::TrackerCallbacks&) override {
        calls.push_back("start");
        start_params = params;
        return {{"session_id", "v1"}};
    }
    Json add_prompt(const Json& params) override {
        calls.push_back("prompt");
        // Thrown after the call is logged but before the id is stored, so a failed prompt shows in
        // calls yet leaves nothing for a later propagate to write.
        if (fail_prompt) throw ServerError("seed mask unreadable");
        prompted.push_back(params["obj_id"].get<std::int64_t>());
        return {};
    }
    Json propagate(const Json& params, const clients::TrackerCallbacks& cb) override {
        calls.push_back("propagate");
        const fs::path out = params["output_dir"].get<std::string>();
        fs::create_directories(out);
        if (cb.on_progress) cb.on_progress(1, 2, "Propagating");
        for (auto id : prompted) {
            // The object is still prompted but gets no file, which lets a test check that it is
            // reported with an empty entry rather than dropped.
            if (skip_object_3 && id == 3) continue;
            // One frame before the window too, which the carry must not report.
            for (std::int64_t f = params["start_frame"].get<std::int64_t>() - 1; f <= params["end_frame"].get<std::int64_t>(); ++f)
                cv::imwrite((out / names::name({std::string("obj"), id}, {.frame = f, .ext = "png"})).string(),
                            cv::Mat::zeros(4, 4, CV_8U));
        }
        return {};
    }
    void close_video_session(const std::string& sid, const Json& params) override {
        // The session id is part of the entry, so a test that expects "close v1" also proves that
        // the id handed out by start_video_session came back.
        calls.push_back("close " + sid);
        close_params = params;
        // Recorded first, then thrown: the attempt to close stays visible even when it fails.
        if (fail_close) throw ServerError("close failed");
    }
    void release_plate_store() override {}
    void release_frames() override {}
};

class Service : public masktrack::SegmentationMixin {};

class Carry : public ::testing::Test {
protected:
    TempDir tmp{"tsy-masktrack-carry"};
    std::shared_ptr<SessionTracker> tracker = std::make_shared<SessionTracker>();
    Service service;

    void SetUp() override {
        clients::ClientFactories f;
        // The lambda holds its own shared pointer and hands out the same instance on each call, so
        // flags a test sets after SetUp still take effect and its recordings can be read from the
        // fixture.
        f.sam3_tracker = [t = tracker](const clients::SAM3TrackerOptions&) { return t; };
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
    }
    masktrack::CarryFrameMasksOptions options(std::int64_t frame, std::pair<std::int64_t, std::int64_t> range,
                                              std::vector<std::pair<std::int64_t, std::string>> seeds) {
        return {.frames_dir = tmp / "frames", .frame_index = frame, .frame_range = range, .seeds = std::move(seeds),
                .masks_base_dir = tmp / "alpha" / "Hard", .out_dir = tmp / "out"};
    }
};

TEST_F(Carry, AWindowThatCarriesNothingCallsNoTracker) {
    const std::vector<std::pair<std::int64_t, std::string>> seed = {{1, "/s.png"}};
    struct Case {
        std::int64_t frame;
        std::pair<std::int64_t, std::int64_t> range;
        bool seeds;
        Json window;
    };
    // In order: a window of a single frame, a marked frame just before the window (39 against 40),
    // one just after it (81 against 80), and a frame inside the window with no seeds.
    const Case cases[] = {{40, {40, 40}, true, {40, 40}}, {39, {40, 80}, true, {40, 80}}, {81, {40, 80}, true, {40, 80}},
                          {50, {40, 80}, false, {40, 80}}};
    for (const auto& c : cases) {
        // Spelling the empty list as decltype(seed) gives both arms of the conditional the same
        // type.
        const Json r = service.carry_frame_masks(options(c.frame, c.range, c.seeds ? seed : decltype(seed){}));
        EXPECT_EQ(r, (Json{{"masks", Json::object()}, {"window", c.window}}));
    }
    // The calls pile up over the loop, so one check at the end covers all four cases.
    EXPECT_TRUE(tracker->calls.empty());
}

TEST_F(Carry, SeedsArePromptedInIdOrderAndReportedInTheirOwnOrder) {
    progress::ProgressContext ctx;
    const auto o = [&] {
        // The ids are given as 7, 2, 3 so that the seeds' own order differs from the sorted order
        // 2, 3, 7 and a mix-up of the two shows.
        auto x = options(12, {10, 14}, {{7, "/a.png"}, {2, "/b.png"}, {3, "/c.png"}});
        x.ctx = &ctx;
        return x;
    }();
    tracker->skip_object_3 = true;
    logging::LogCapture logs;
    const Json r = service.carry_frame_masks(o);
    // The objects sorted, the frame counts in the seeds' order, an object without files at 0.
    EXPECT_EQ(logs.messages("backend.masktrack"),
              std::vector<std::string>{
                  "carry frame masks: frame=12 window=10-14 objects=[2, 3, 7] shared=False -> {7: 5, 2: 5, 3: 0}"});
    EXPECT_EQ(ctx.pipeline_name, "TrimapMarkCarry");
    EXPECT_EQ(tracker->prompted, (std::vector<std::int64_t>{2, 3, 7}));
    EXPECT_EQ(tracker->calls.back(), "close v1");
    EXPECT_EQ(tracker->close_params, (Json{{"keep_frames", true}}));
    EXPECT_EQ(tracker->start_params["frame_range"], Json::array({10, 14}));
    // The subset folder sits beside the masks folder: masks in alpha/Hard lead to
    // alpha/.sam3_subsets.
    EXPECT_EQ(tracker->start_params["subset_root"], (tmp / "alpha" / ".sam3_subsets").string());
    EXPECT_EQ(tracker->start_params["another_pass_follows"], true);
    EXPECT_EQ(tracker->start_params["shared_memory"], false);
    std::vector<std::string> order;
    // This relies on Json keeping the order of insertion; an object that sorted its keys would
    // give 2, 3, 7 here.
    for (auto it = r["masks"].begin(); it != r["masks"].end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"7", "2", "3"}));
    // The tracker writes six files for object 7, frames 9 to 14; frame 9 lies before the window
    // 10-14 and must be filtered out, which leaves five.
    EXPECT_EQ(r["masks"]["7"].size(), 5u) << "one file per frame of the window, none before it";
    EXPECT_EQ(r["masks"]["7"]["10"], (tmp / "out" / "obj_7.0010.png").string());
    EXPECT_EQ(r["masks"]["3"], Json::object());
    ASSERT_TRUE(ctx.latest_progress());
    EXPECT_EQ(ctx.latest_progress()->current, 1);
}

TEST_F(Carry, TheSessionIsClosedWhenSeedingFailsAndACloseFailureIsDropped) {
    tracker->fail_prompt = true;
    // The prompt's error has to reach the caller unchanged, with the session closed on the way
    // out.
    EXPECT_THROW(service.carry_frame_masks(options(10, {10, 12}, {{1, "/a.png"}})), ServerError);
    EXPECT_EQ(tracker->calls.back(), "close v1");
    tracker->fail_prompt = false;
    tracker->fail_close = true;
    // Here the work succeeds and only the close throws, so the result must still come back, with
    // frames 10, 11 and 12 for object 1.
    const Json r = service.carry_frame_masks(options(10, {10, 12}, {{1, "/a.png"}}));
    EXPECT_EQ(r["masks"]["1"].size(), 3u);
}

TEST(MarksShareMemory, OnlyTwoOrMoreReadableSeedsThatDoNotOverlap) {
    TempDir tmp{"tsy-masktrack-share"};
    // Draws one filled rectangle at 255 on a black 40 by 40 mask, writes it as a PNG and returns
    // its path in the form the seed lists take.
    auto seed = [&](const std::string& name, cv::Rect r) {
        cv::Mat m = cv::Mat::zeros(40, 40, CV_8U);
        cv::rectangle(m, r, 255, cv::FILLED);
        const fs::path p = tmp / name;
        cv::imwrite(p.string(), m);
        return p.string();
    };
    // Left covers columns 0-9 and right columns 20-29, so they lie apart. The single pixel of the
    // third mask, column 9 in row 0, falls in the last column of left.
    const std::string left = seed("l.png", {0, 0, 10, 40});
    const std::string right = seed("r.png", {20, 0, 10, 40});
    // One pixel shared: a thin stroke still overlaps at full size.
    const std::string touching = seed("t.png", {9, 0, 1, 1});
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::vector<std::pair<std::int64_t, std::string>> seeds;
        bool shared;
    };
    // The first case uses the same two seeds as "apart", so only the environment variable can
    // account for the different answer. "overlapping" adds a third seed to that pair, so one clash
    // among three is enough to refuse sharing.
    const Case cases[] = {
        {"switch off", std::nullopt, {{1, left}, {2, right}}, false},
        {"one seed", "1", {{1, left}}, false},
        {"apart", "1", {{1, left}, {2, right}}, true},
        {"overlapping", "1", {{1, left}, {2, right}, {3, touching}}, false},
        {"unreadable", "1", {{1, left}, {2, (tmp / "missing.png").string()}}, false},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each case sets up its own value before marks_share_memory
        // runs.
        ScopedEnv env("TESSALY_SAM3_MARKS_SHARED_MEMORY", c.env);
        EXPECT_EQ(masktrack::detail::marks_share_memory(c.seeds), c.shared) << c.name;
    }
}

}  // namespace carry_test
