// A layer's R behind its MEMatte frames, on a small clip whose review sets up a strands
// mix: the followers a run makes, their end (refused or finished), the remake after a run,
// and the test made between R frames.
#include <gtest/gtest.h>

#include <thread>

#include "backend/alphaflow/trimap/r_follow.h"
#include "backend/alphaflow/tests/smooth_fixture.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/jobs/trimap_brush_work.h"

namespace r_follow_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using smooth_fixture::ClipTree;
using tsy::Json;
using tsy::progress::ProgressContext;
using Disks = std::vector<std::int64_t>;

// Frames 1..6: plates, MEMatte at 200, Vuro Vared at 120; a review with a mix.
struct RFollow : ::testing::Test {
    ClipTree t;
    tsy::promptbench::Layer layer{1, "Hair", std::nullopt};
    ProgressContext ctx{{.clip_name = "shot"}};
    std::vector<std::string> statuses;

    void SetUp() override {
        t.plates(1, 6);
        t.mattes(1, 6);
        fs::create_directories(t.vuro_dir());
        for (int d = 1; d <= 6; ++d) cv::imwrite(ClipTree::frame(t.vuro_dir(), d).string(), smooth_fixture::flat(120));
        t.review(Json{{"temporal_smoothing", 0}}, true);
        // The callback appends to the fixture's own list, so a test can tell both which status was
        // sent and how often.
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
    }
    // Lists the frames that have an R on disk by the number in each file name; a name without a
    // number is left out.
    Disks r_frames() const {
        Disks out;
        for (const auto& name : tsy::testing::names_in(t.r_dir()))
            if (auto d = tsy::frame_naming::parse_disk_number(name)) out.push_back(*d);
        return out;
    }
};

TEST_F(RFollow, TheRemakeReportsEachFrameAndAnEmptyListCostsNothing) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    EXPECT_EQ(af::_remake_r(t.clip, layer, Disks{2, 4, 5}, &ctx, nullptr,
                            [&](std::int64_t d, std::int64_t n) { seen.emplace_back(d, n); }),
              3);
    // The callback gets the count done and the total, not the disk number: the three frames 2, 4
    // and 5 give 1, 2 and 3 of 3.
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(r_frames(), (Disks{2, 4, 5}));
    EXPECT_EQ(statuses, (std::vector<std::string>{tsy::progress_texts::strands_of("Hair")}));

    ctx.request_cancel();  // would raise if the empty remake asked
    EXPECT_EQ(af::_remake_r(t.clip, layer, Disks{}, &ctx, nullptr), 0);
    // An absent list counts as an empty one: no frame made, no status sent and no cancel raised,
    // even though the job is already cancelled by now.
    EXPECT_EQ(af::_remake_r(t.clip, layer, std::nullopt, &ctx, nullptr), 0);
    EXPECT_EQ(statuses.size(), 1u);
    // The same cancelled job with one frame to make does raise, so the check belongs to the work
    // on a frame and not to the call itself.
    EXPECT_THROW(af::_remake_r(t.clip, layer, Disks{1}, &ctx, nullptr), tsy::JobCancelledError);
}

TEST_F(RFollow, ACarriedFollowerIsFedByTheRunsProgressAndFinishesTheRest) {
    // The four disks are the frames this follower has to end up with, and the last argument is the
    // folder it reads the MEMatte frames from.
    auto follower = af::_carry_r_for(t.clip, nullptr, layer, &ctx, nullptr, Disks{1, 2, 3, 4}, t.alpha_dir());
    ASSERT_TRUE(follower);
    EXPECT_EQ(follower->mematte_dir, t.alpha_dir());
    // The client's thread reports frames as the run writes them; one outside the run's
    // frames is not the follower's.
    std::thread reporter([&] {
        follower->frames_done({1, 2});
        // Frame 2 is reported twice and 6 is outside the run. Neither may add to the work, so the
        // total seen below stays 4 and no R for frame 6 appears.
        follower->frames_done({2, 6});
    });
    // The reports must all be in before the follower is finished. Frames 3 and 4 were never
    // reported, so it is the finish that has to make them.
    reporter.join();
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    af::_finish_follow(*follower, layer, &ctx, [&](std::int64_t d, std::int64_t n) { seen.emplace_back(d, n); });
    EXPECT_EQ(r_frames(), (Disks{1, 2, 3, 4}));
    ASSERT_FALSE(seen.empty());
    // Only the last call is fixed. How many calls come before it depends on how far the follower
    // got while the reports came in.
    EXPECT_EQ(seen.back(), (std::pair<std::int64_t, std::int64_t>{4, 4}));
    EXPECT_EQ(statuses, (std::vector<std::string>{tsy::progress_texts::strands_of("Hair")}));
    // R is the MEMatte alpha with the strands of the other combed in: where both are soft
    // the larger wins, so the flat frames keep MEMatte's 200.
    const cv::Mat r = cv::imread(ClipTree::frame(t.r_dir(), 3).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(r.empty());
    // R is read as 16-bit, where 257 steps make one 8-bit step (255 * 257 = 65535), so the
    // division brings the pixel back to the scale of the 200 the fixture wrote.
    EXPECT_NEAR(r.at<std::uint16_t>(5, 5) / 257.0, 200.0, 1.0);
}

TEST_F(RFollow, NoCarriedFollowerWhereNoneIsDue) {
    struct Case {
        const char* what;
        std::optional<Disks> disks;
        bool fast_frame;
        Json report_target;
        bool mix;
    };
    // Each case breaks one condition and keeps the others as they are when a follower is due, so a
    // null answer can be traced to that condition.
    const Case cases[] = {
        {"no frames", Disks{}, false, Json{{"temporal_smoothing", 0}}, true},
        {"frames absent", std::nullopt, false, Json{{"temporal_smoothing", 0}}, true},
        {"the brush's one-frame run", Disks{1}, true, Json{{"temporal_smoothing", 0}}, true},
        {"a layer published smoothed", Disks{1}, false, Json{{"temporal_smoothing", 2}}, true},
        {"a layer without a mix", Disks{1}, false, Json{{"temporal_smoothing", 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The review is written anew for each case, since the smoothing and the mix are read from
        // the clip and would otherwise carry over from the case before.
        t.review(c.report_target, c.mix);
        ProgressContext job;
        if (c.fast_frame) job.trimap_brush_params = Json{{std::string(tsy::trimap_brush_work::FAST_FRAME), true}};
        EXPECT_FALSE(af::_carry_r_for(t.clip, nullptr, layer, &job, nullptr, c.disks, t.alpha_dir()));
    }
}

// A follower whose end is watched.
class Watched : public af::RFollower {
public:
    Watched(const fs::path& root, std::optional<std::string> refused)
        : af::RFollower(root, 1, {.carry = Json::array({"a", "b", "c"})}) {
        // Set in the body because refusal is a member of the base class and cannot stand in this
        // constructor's initialiser list.
        refusal = std::move(refused);
    }
    int begun = 0, finished = 0;
    void begin() override { ++begun; }
    // Reports no frame made and never calls the progress function.
    std::int64_t finish(const std::function<void(std::int64_t, std::int64_t)>&) override {
        ++finished;
        return 0;
    }
};

TEST_F(RFollow, ARefusalIsLoggedAndNothingIsFinished) {
    struct Case {
        std::optional<std::string> refusal;
        int finished;
        std::size_t statuses;
    };
    // Only a refusal with text stops the finish. An empty text is treated like none: the follower
    // is finished and one status is sent.
    const Case cases[] = {{"no mix for this layer", 0, 0}, {std::string(), 1, 1}, {std::nullopt, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal.value_or("none"));
        statuses.clear();
        Watched follower(t.root, c.refusal);
        // Built anew in each round, so a line logged for the refused case cannot show up in the
        // rounds after it.
        tsy::logging::LogCapture capture;
        af::_finish_follow(follower, layer, &ctx);
        // begin is called even for the refused follower, so the refusal is looked at after it and
        // may be set by it.
        EXPECT_EQ(follower.begun, 1);
        EXPECT_EQ(follower.finished, c.finished);
        EXPECT_EQ(statuses.size(), c.statuses);
        const auto lines = capture.messages(af::LOGGER_NAME, tsy::logging::Level::info);
        if (c.finished == 0)
            EXPECT_EQ(lines, (std::vector<std::string>{"R behind MEMatte: layer 1 skipped: no mix for this layer"}));
        else
            EXPECT_TRUE(lines.empty());
    }
    // A real follower for a layer without a mix refuses on its own and makes no R.
    t.review(Json{{"temporal_smoothing", 0}}, false);
    auto own = af::_follow_r_for(t.clip, nullptr, layer, "continue", &ctx);
    af::_finish_follow(*own, layer, &ctx);
    EXPECT_TRUE(r_frames().empty());
}

TEST_F(RFollow, BehindTheSmoothingOnlyTargetsWithAPlateAreFollowed) {
    // Mattes 1..6 but plates only up to 5: targets 4..6 of frame 5 keep 4 and 5.
    fs::remove(ClipTree::frame(t.frames_dir(), 6));
    // A reach of 0 means no smoothing, so there is nothing to follow, although frame 5 has both a
    // plate and a matte.
    EXPECT_FALSE(t.service._r_behind_smoothing(t.clip, nullptr, layer, 0, Disks{5}, &ctx, nullptr));
    // Frame 40 with a reach of 1 touches 39 to 41, and none of them has a plate. With no target
    // left there is no follower at all, rather than one with an empty list.
    EXPECT_FALSE(t.service._r_behind_smoothing(t.clip, nullptr, layer, 1, Disks{40}, &ctx, nullptr));
    auto follower = t.service._r_behind_smoothing(t.clip, nullptr, layer, 1, Disks{5}, &ctx, nullptr);
    ASSERT_TRUE(follower);
    EXPECT_EQ(follower->mematte_dir, t.alpha_dir()) << "the mix's MEMatte folder is the hand folder";
    // Only frame 4 is reported; frame 5 is left for the finish to make.
    follower->frames_done({4});
    af::_finish_follow(*follower, layer, &ctx);
    EXPECT_EQ(r_frames(), (Disks{4, 5}));
}

TEST(RCheck, BrushRunsAskTheBrushAndOtherJobsTheirCancel) {
    tsy::edit_history::EditLine line;
    struct Case {
        const char* what;
        // Whether the parameters are present decides who is asked, not what they hold: an empty
        // object already makes it a brush run.
        std::optional<Json> params;
        bool cancelled;
        bool superseded;
        bool fast;
        const char* raises;  // "cancel", "superseded" or ""
    };
    const Case cases[] = {
        {"no brush, going on", std::nullopt, false, false, false, ""},
        {"no brush, cancelled", std::nullopt, true, false, false, "cancel"},
        {"brush parameters present but empty ask the brush", Json::object(), false, true, false, "superseded"},
        {"a fast-frame brush run", Json{{std::string(tsy::trimap_brush_work::FAST_FRAME), true}}, false, false, true,
         ""},
        {"a brush run that is not fast", Json{{std::string(tsy::trimap_brush_work::FAST_FRAME), false}}, false, false,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressContext ctx;
        ctx.trimap_brush_params = c.params;
        if (c.cancelled) ctx.request_cancel();
        // Every case gets a lease, also those without a brush, so the parameters alone select the
        // check.
        ctx.edit_lease = line.begin_edit();
        // A second edit on the same line supersedes the lease the context holds, which the check
        // then reports by raising.
        if (c.superseded) line.begin_edit();
        EXPECT_EQ(af::_fast_frame(&ctx), c.fast);
        const auto check = af::_r_check(&ctx);
        // raises is a plain C string, so it is made a std::string first; comparing the pointers
        // would not compare the text.
        if (std::string(c.raises) == "cancel")
            EXPECT_THROW(check(1), tsy::JobCancelledError);
        else if (std::string(c.raises) == "superseded")
            EXPECT_THROW(check(1), tsy::edit_history::SupersededEdit);
        else
            EXPECT_NO_THROW(check(1));
    }
    // Without a context there are no brush parameters to read, and the answer is a plain no.
    EXPECT_FALSE(af::_fast_frame(nullptr));
}

}  // namespace r_follow_test
