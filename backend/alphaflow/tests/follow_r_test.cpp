// The matte review's side of a layer's R: the review sidecar's report, the frames of a
// folder, the layer's strands mix and its R frames, and the follower that makes R in the
// background as frames are written; and the brush's test that its request is current.
#include <gtest/gtest.h>

#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/json_state.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/alphaflow/follow_r.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/mattes/strands_mix.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/tests/support.h"

namespace follow_r_test {

namespace fs = std::filesystem;
namespace fr = tsy::matte_review::follow_r;
namespace mix = tsy::matte_review::strands_mix;
namespace paths = tsy::matte_review::paths;
using tsy::Json;
using tsy::testing::TempDir;
using Disks = std::vector<std::int64_t>;

// Checks the making of a layer's R frames, from the review sidecar that names the mix to the
// follower that works in the background. The first tests cover frame listing and the sidecar. The
// Mix fixture then builds a clip with two matte folders and a review, and its tests make R
// directly with refresh_layer_r or through FollowR, where frames_done() feeds frames and finish()
// makes the rest and raises what failed. The last test stands apart and checks what stops a brush
// request.
TEST(ListSequence, FramesByDiskNumberFirstNameWins) {
    TempDir tmp{"tsy-list-seq"};
    for (const char* name :
         {"a.0003.png", "a.0001.PNG", "b.0003.png", "a.0002.exr", "notes.txt", "a.png", "c.0004.jpg"})
        tsy::testing::write_file(tmp / name, "x");
    fs::create_directories(tmp / "sub.0005.png");
    // Two files have number 3 and a.0003.png comes first by name. The folder sub.0005.png, the jpg
    // and the names without a number are left out, while the upper-case .PNG is taken.
    const auto listed = tsy::matte_review::analyze::list_sequence(tmp.path());
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& [d, f] : listed) got.emplace_back(d, f.filename().string());
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                       {1, "a.0001.PNG"}, {2, "a.0002.exr"}, {3, "a.0003.png"}}));
    // A missing folder gives an empty list, not an error; made() below relies on this before the
    // first R frame exists.
    EXPECT_TRUE(tsy::matte_review::analyze::list_sequence(tmp / "missing").empty());
}

TEST(ReviewReport, TheLayersOwnReviewFirstThenOneKeptInAnEngineRun) {
    TempDir tmp{"tsy-review"};
    const fs::path root = tmp.path();
    EXPECT_FALSE(paths::review_dir_for_layer(root, 2));
    fs::create_directories(root / "alpha/Soft/layer_2");
    tsy::json_state::write(root / "alpha/Soft/layer_2/review.json", Json{{"report", Json{{"target", 1}}}});
    EXPECT_EQ(paths::review_dir_for_layer(root, 2), root / "alpha/Soft/layer_2");
    // Still has no review.json of its own, yet it comes before the folder under alpha: the
    // folder's existence decides.
    fs::create_directories(root / "review/layer_2");
    EXPECT_EQ(paths::review_dir_for_layer(root, 2), root / "review/layer_2");

    struct Case {
        const char* what;
        // No value means that the file is not written at all, which differs from a file that
        // cannot be parsed.
        std::optional<std::string> sidecar;
        std::optional<Json> report;
    };
    const Case cases[] = {
        {"no sidecar", std::nullopt, std::nullopt},
        {"no report", R"({"settings": {}})", std::nullopt},
        {"a report that is no record", R"({"report": [1]})", std::nullopt},
        {"unreadable", "{", std::nullopt},
        {"a report", R"({"report": {"target": {"temporal_smoothing": 2}}})",
         Json{{"target", Json{{"temporal_smoothing", 2}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the sidecar of the case before; remove() does not throw when there is no file.
        fs::remove(root / "review/layer_2/review.json");
        if (c.sidecar) tsy::testing::write_file(root / "review/layer_2/review.json", *c.sidecar);
        EXPECT_EQ(paths::load_report(root / "review/layer_2"), c.report);
    }
}

cv::Mat flat(int v) { return cv::Mat(8, 8, CV_8UC1, cv::Scalar(v)); }

// Layer 1 of a clip: MEMatte frames 1..4 (a soft 100), Vuro Vared frames at 180 with a
// soft band, and a review whose mix puts R in "review/layer_1/r".
struct Mix : ::testing::Test {
    TempDir tmp{"tsy-mix"};
    // Members are set in the order they are declared, so tmp must come before root and root before
    // the folders built from it.
    fs::path root = tmp.path();
    fs::path mematte = root / "alpha/MEMatte/layer_1", vuro = root / "alpha/Vuro/layer_1",
             r = root / "review/layer_1/r";

    void SetUp() override {
        fs::create_directories(mematte);
        fs::create_directories(vuro);
        for (int d = 1; d <= 4; ++d) {
            // seq_name gives the file name for a disk number in that folder; the tests use it
            // again to find the same files.
            cv::imwrite((mematte / tsy::names::seq_name(mematte, d, "png")).string(), flat(100));
            cv::imwrite((vuro / tsy::names::seq_name(vuro, d, "png")).string(), flat(180));
        }
        fs::create_directories(root / "review/layer_1");
        // The mix lists the MEMatte folder, the Vuro folder and the folder for R, in that order.
        // The second is absolute and the others are relative to the clip, so both ways of naming a
        // folder are read.
        tsy::json_state::write(
            root / "review/layer_1/review.json",
            Json{{"report", Json{{"mix", Json::array({"alpha/MEMatte/layer_1", vuro.string(), "review/layer_1/r"})}}}});
    }
    Disks made() const {
        Disks out;
        // The listing is ordered by disk number, so the result is ascending whatever order the
        // frames were made in.
        for (const auto& [d, f] : tsy::matte_review::analyze::list_sequence(r)) out.push_back(d);
        return out;
    }
    int r_value(std::int64_t d) const {
        const cv::Mat m = cv::imread((r / tsy::names::seq_name(r, d, "png")).string(), cv::IMREAD_UNCHANGED);
        // Brings a 16-bit value back to the 8-bit scale: 255 * 257 = 65535, and 180 * 257 = 46260
        // gives 180. A frame that is missing or cannot be read gives -1, which no real value can
        // equal.
        return m.empty() ? -1 : m.at<std::uint16_t>(2, 2) / 257;
    }
};

TEST_F(Mix, TheMixNamesItsFoldersUnderTheClipAndRIsRemadeOnTheFramesAsked) {
    const auto m = mix::layer_mix(root, 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, Json::array({mematte.string(), vuro.string(), r.string()}));
    EXPECT_FALSE(mix::layer_mix(root, 2)) << "a layer without a review";

    Disks checked, written;
    EXPECT_EQ(mix::refresh_layer_r(root, 1, {3, 1},
                                   {.check = [&](std::int64_t d) { checked.push_back(d); },
                                    .on_frame = [&](std::int64_t d) { written.push_back(d); }}),
              2);
    // The frames are handled in the order asked for, 3 before 1.
    EXPECT_EQ(checked, (Disks{3, 1}));
    EXPECT_EQ(written, (Disks{3, 1}));
    EXPECT_EQ(made(), (Disks{1, 3}));
    EXPECT_EQ(r_value(1), 180) << "inside MEMatte's soft band the larger alpha wins";

    // A smoothed copy is what R follows once there is one.
    const fs::path smoothed = tsy::temporal_smoothing::smoothed_dir(mematte);
    fs::create_directories(smoothed);
    // Only frame 2 has a smoothed copy, under the name it has in the MEMatte folder. Its 255
    // against Vuro's 180 shows which source R followed.
    cv::imwrite((smoothed / tsy::names::seq_name(mematte, 2, "png")).string(), flat(255));
    mix::refresh_layer_r(root, 1, {2});
    EXPECT_EQ(r_value(2), 255) << "a full alpha has no soft band to comb";

    EXPECT_THROW(mix::refresh_layer_r(root, 1, {9}), tsy::ValueError) << "no MEMatte frame 9";
    // The check runs before the frame is made, so the cancel leaves no R for frame 4.
    EXPECT_THROW(mix::refresh_layer_r(root, 1, {4}, {.check = [](std::int64_t) { throw tsy::JobCancelledError("x"); }}),
                 tsy::JobCancelledError);
    EXPECT_EQ(made(), (Disks{1, 2, 3})) << "nothing made after the check raised";
    EXPECT_EQ(mix::refresh_layer_r(root, 2, {1}), 0) << "no mix, no R";
}

TEST_F(Mix, AFollowerMakesFedFramesInTheBackgroundAndTheRestAtFinish) {
    fr::FollowR follower(root, 1, {.only = Disks{1, 2, 3}});
    EXPECT_FALSE(follower.refusal);
    EXPECT_EQ(follower.mematte_dir, mematte);
    // Feeds from a second thread, as a client would, and before begin(). The join makes sure that
    // the frames have been handed over by then.
    std::thread client([&] { follower.frames_done({2, 4}); });
    client.join();
    follower.begin();
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // Frame 2 was fed, 1 and 3 were not; finish() makes up the difference and returns the number
    // of all three. Its callback gets the count so far and the total, ending at {3, 3}.
    EXPECT_EQ(follower.finish([&](std::int64_t d, std::int64_t n) { seen.emplace_back(d, n); }), 3);
    EXPECT_EQ(made(), (Disks{1, 2, 3})) << "frame 4 is not among the follower's frames";
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(Mix, FollowersRefuseAbandonAndReportTheirFailures) {
    // The refusal is set by the constructor. Feeding and finishing such a follower does nothing
    // and returns 0, so callers need no test before each call.
    fr::FollowR none(root, 5);
    ASSERT_TRUE(none.refusal);
    EXPECT_EQ(*none.refusal, "layer 5 has no strands mix");
    none.frames_done({1});
    EXPECT_EQ(none.finish(), 0);

    // A source folder that does not exist ends in a refusal as well, not in an exception from
    // begin().
    fr::FollowR lost(root, 1, {.source_dir = root / "nowhere"});
    lost.begin();
    ASSERT_TRUE(lost.refusal);

    // A check that raises in the background reaches the job at finish.
    fr::FollowR failing(root, 1,
                        {.only = Disks{1}, .check = [](std::int64_t) { throw tsy::JobCancelledError("stop"); }});
    failing.frames_done({1});
    EXPECT_THROW(failing.finish(), tsy::JobCancelledError);

    {
        // The inner block ends the follower's life here, so its destructor has to return before
        // SUCCEED is reached.
        fr::FollowR dropped(root, 1, {.only = Disks{1, 2}});
        dropped.frames_done({1, 2});
        dropped.abandon();
    }
    SUCCEED() << "an abandoned follower ends without waiting for its frames";
}

TEST_F(Mix, ContinueLeavesFramesWhoseRIsCurrent) {
    mix::refresh_layer_r(root, 1, {1, 2});
    // Set five seconds ahead, so the matte is newer than its R even where file times are coarse.
    fs::last_write_time(mematte / tsy::names::seq_name(mematte, 2, "png"),
                        fs::file_time_type::clock::now() + std::chrono::seconds(5));
    // Frame 4 has no R either, but lies outside the expected range 1 to 3, so the count is 2 and
    // not 3.
    fr::FollowR follower(root, 1, {.matte_mode = "continue", .expected = std::make_pair(1, 3)});
    EXPECT_EQ(follower.finish(), 2) << "frame 2's R is older than its MEMatte, frame 3 has none, 1 is current";
    // Without a range and in regenerate mode all four MEMatte frames are made, current or not.
    fr::FollowR again(root, 1, {.matte_mode = "regenerate"});
    EXPECT_EQ(again.finish(), 4);
}

TEST(BrushCurrent, ARequestStopsBeingCurrentWhenAnythingSaysSo) {
    TempDir tmp{"tsy-brush-current"};
    tsy::edit_history::EditLine line;
    struct Case {
        const char* what;
        Json params;
        bool superseded_lease, cancel_file, cancelled;
        // An empty text means that the request is current and nothing may be thrown.
        const char* raises;
    };
    const Json superseded = Json{{std::string(tsy::trimap_brush_work::SUPERSEDED), true}};
    // The last case passes null instead of an object, so the check has to cope with parameters
    // that are no record.
    const Case cases[] = {
        {"current", Json::object(), false, false, false, ""},
        {"marked superseded", superseded, false, false, false, "superseded"},
        {"a newer stroke took the lease", Json::object(), true, false, false, "superseded"},
        {"its cancel file appeared", Json::object(), false, true, false, "cancelled"},
        {"the job was cancelled", nullptr, false, false, true, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tsy::progress::ProgressContext ctx;
        ctx.edit_lease = line.begin_edit();
        // A second edit on the same line makes the lease held by the context the older one.
        if (c.superseded_lease) line.begin_edit();
        if (c.cancel_file) {
            // The file is empty: that it exists is the signal. It stays on disk for the next case,
            // whose fresh context does not name it.
            tsy::testing::write_file(tmp / "stop", "");
            ctx.trimap_cancel_file = tmp / "stop";
        }
        if (c.cancelled) ctx.request_cancel();
        const std::string raises = c.raises;
        // The two reasons raise different types, so a job can tell a request overtaken by a newer
        // stroke from one that was cancelled.
        if (raises == "superseded")
            EXPECT_THROW(tsy::trimap_brush_work::check_current(&ctx, c.params), tsy::edit_history::SupersededEdit);
        else if (raises == "cancelled")
            EXPECT_THROW(tsy::trimap_brush_work::check_current(&ctx, c.params), tsy::JobCancelledError);
        else
            EXPECT_NO_THROW(tsy::trimap_brush_work::check_current(&ctx, c.params));
    }
}

}  // namespace follow_r_test
