// Temporal smoothing of a layer with a recording matting client: the plan's targets, the
// published radius, the hand-over of smoothed frames as the host's counts arrive, the
// request with the operator's painted marks and its scratch folder; and the flow-ahead
// slot with the flow started ahead of and beside a run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/alphaflow/trimap/smoothing.h"
#include "backend/alphaflow/tests/smooth_fixture.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/promptbench/session.h"

namespace smoothing_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace ts = tsy::temporal_smoothing;
using smooth_fixture::ClipTree;
using tsy::Json;
using tsy::progress::ProgressContext;
using Disks = std::vector<std::int64_t>;

// Includes both ends, so range(9, 13) has five entries; a start past the end gives an empty list.
Disks range(std::int64_t a, std::int64_t b) {
    Disks out;
    for (std::int64_t d = a; d <= b; ++d) out.push_back(d);
    return out;
}

// Staleness is judged by comparing file times, so tests set them outright instead of relying on
// the order and speed of the writes.
void age(const fs::path& file, int seconds_ago) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Changed frames 10 and 12 at radius 1 widen to 9..11 and 11..13, joined without repeating 11.
// Frame 1 at radius 2 would reach back to -1 and is cut to 1..3, and frame 40 reaches 39..41,
// where there are no mattes.
TEST(SmoothPlan, TargetsAreTheChangedFramesWidenedByTheRadiusAndKeptToTheMattes) {
    struct Case {
        const char* what;
        // Unset and empty differ. Unset lets the plan find the work itself from the published
        // radius and the file times; an empty list says that nothing changed and ends there.
        std::optional<Disks> disks;
        std::int64_t r;
        Json published;  // the review's recorded radius; null: no review at all
        bool stale_5;    // frame 5's matte is newer than its smoothed copy
        Disks targets;
    };
    const Case cases[] = {
        {"two changed frames, each target once", Disks{10, 12}, 1, nullptr, false, range(9, 13)},
        {"nothing added before the first matte", Disks{1}, 2, nullptr, false, {1, 2, 3}},
        {"an empty list skips the staleness test", Disks{}, 1, 1, true, {}},
        {"a frame far from every matte", Disks{40}, 1, nullptr, false, {}},
        {"radius unchanged, nothing stale", std::nullopt, 1, 1, false, {}},
        {"radius unchanged, one stale frame", std::nullopt, 1, 1, true, {4, 5, 6}},
        {"radius changed since publishing", std::nullopt, 1, 2, true, range(1, 20)},
        {"nothing published reads as 0", std::nullopt, 1, nullptr, false, range(1, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case keeps one case's review and file times out of the next.
        ClipTree t;
        t.plates(1, 20);
        t.mattes(1, 20);
        fs::create_directories(t.smoothed_dir());
        // Mattes are set 60 seconds back and their smoothed copies 30, so at first no copy is
        // stale. Moving matte 5 to one second ago makes it newer than its copy, and radius 1 turns
        // that into targets 4, 5 and 6.
        for (std::int64_t d = 1; d <= 20; ++d) {
            age(ClipTree::frame(t.alpha_dir(), d), 60);
            cv::imwrite(ClipTree::frame(t.smoothed_dir(), d).string(), smooth_fixture::flat(7));
            age(ClipTree::frame(t.smoothed_dir(), d), 30);
        }
        if (c.stale_5) age(ClipTree::frame(t.alpha_dir(), 5), 1);
        // Without a review the published radius reads as 0. That differs from the requested 1, so
        // all 20 frames become targets even though none is stale.
        if (!c.published.is_null()) t.review(Json{{"temporal_smoothing", c.published}});
        tsy::promptbench::Layer layer(1, "Hair", std::nullopt);
        const af::SmoothPlan plan = t.service._smooth_plan(t.clip, layer, c.r, c.disks);
        EXPECT_EQ(plan.alpha_dir, t.alpha_dir());
        EXPECT_EQ(plan.mattes.size(), 20u);
        EXPECT_EQ(plan.targets, c.targets);
        // Plates are looked up only when there is something to smooth, while the mattes are listed
        // in either case.
        EXPECT_EQ(plan.plates.size(), c.targets.empty() ? 0u : 20u);
    }
}

// The sidecar is written as raw text, so it can also be broken JSON. A missing file, a missing key
// and an unparsable file all have to read as radius 0 without throwing, while a number kept as
// text is converted.
TEST(PublishedSmoothing, TheReviewReportsTargetRadiusOrZero) {
    struct Case {
        const char* what;
        std::optional<std::string> sidecar;
        std::int64_t radius;
    };
    const Case cases[] = {
        {"no review folder", std::nullopt, 0},
        {"no report", R"({"settings": {}})", 0},
        {"a report without a target", R"({"report": {"mix": []}})", 0},
        {"a target without a radius", R"({"report": {"target": {}}})", 0},
        {"a recorded radius", R"({"report": {"target": {"temporal_smoothing": 3}}})", 3},
        {"a radius kept as text", R"({"report": {"target": {"temporal_smoothing": "2"}}})", 2},
        {"a sidecar that is no JSON", "{not json", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClipTree t;
        if (c.sidecar) tsy::testing::write_file(t.root / "review/layer_1/review.json", *c.sidecar);
        EXPECT_EQ(af::published_smoothing(t.clip, tsy::promptbench::Layer(1, "Hair", std::nullopt)), c.radius);
    }
}

// A count is the number of targets finished so far, not an increment. With targets 9..13, a count
// of 2 hands on 9 and 10, a second 2 nothing, and 5 the remaining 11, 12 and 13.
TEST(SmoothProgress, EachSmoothedFrameIsHandedOnceHoweverTheCountsArrive) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> counts;
        std::vector<Disks> handed;
    };
    const Case cases[] = {
        {"a repeated count hands nothing", {2, 2, 5}, {{9, 10}, {11, 12, 13}}},
        {"a count past the end hands up to the last target once", {7, 8, 9}, {{9, 10, 11, 12, 13}}},
        {"one at a time", {1, 2, 3, 4, 5}, {{9}, {10}, {11}, {12}, {13}}},
        {"a count that falls back", {3, 1, 4}, {{9, 10, 11}, {12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Disks> handed;
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        // The hand-over keeps to the highest count reached and never goes past the list. After 3,
        // a 1 hands on nothing and a 4 adds frame 12 alone; a first count of 7 hands on all five
        // targets, and 8 and 9 add none.
        af::detail::SmoothProgress on_progress(
            range(9, 13), [&](std::int64_t d, std::int64_t t) { seen.emplace_back(d, t); },
            [&](const Disks& frames) { handed.push_back(frames); });
        for (std::int64_t n : c.counts) on_progress(n, 5);
        EXPECT_EQ(handed, c.handed);
        ASSERT_EQ(seen.size(), c.counts.size()) << "every count reaches the progress callback";
        // The progress callback gets the raw count, even 9 of 5: the limit applies to the frames
        // handed on, not to what is reported.
        EXPECT_EQ(seen.back(), (std::pair<std::int64_t, std::int64_t>{c.counts.back(), 5}));
    }
}

// A session whose layer 1 carries a mark on every frame of a 20-frame clip from disk 1.
struct Smoothing : ::testing::Test {
    // The tree comes before the session, and the session before the layer created in it.
    ClipTree t;
    tsy::promptbench::Promptbench s;
    tsy::promptbench::LayerPtr layer = s.create_layer("Hair");
    ProgressContext ctx{{.clip_name = "shot"}};
    std::vector<std::string> statuses;

    void SetUp() override {
        t.plates(1, 20);
        t.mattes(1, 20);
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
    }
    // Marks go by index 0..19 while the smoothing works with disk numbers; as the clip starts at
    // 1, index i is disk i + 1.
    void mark_every_frame() {
        for (int i = 0; i < 20; ++i)
            s.add_trimap_mark(
                layer->object_id, i,
                tsy::trimap_marks::TrimapMark{
                    .kind = std::string(tsy::trimap_marks::KIND_FOREGROUND), .points = {{0.5, 0.5}}, .radius = 0.1});
    }
    // Takes and returns disk numbers. Unset `disks` leaves the choice of frames to the plan.
    Disks smooth(std::int64_t radius, std::optional<Disks> disks, af::SmoothLayerOptions options = {}) {
        return t.service._smooth_layer(t.clip, &s, *layer, radius, disks, {smooth_fixture::H, smooth_fixture::W}, &ctx,
                                       options);
    }
};

TEST_F(Smoothing, TheRequestNamesTheTargetsThePaintedFramesAndTheCancelFile) {
    mark_every_frame();
    ctx.trimap_cancel_file = t.tmp / "brush.cancel";
    std::vector<std::string> maps_during;
    // The maps exist only while the host works, so their presence is checked inside the hook;
    // after the call the folder is gone.
    t.client->during = [&](const Json& request, const tsy::clients::OnProgress&) {
        for (const auto& [disk, file] : request["marks"].items())
            if (fs::exists(file.get<std::string>())) maps_during.push_back(disk);
        EXPECT_EQ(t.scratch_folders().size(), 1u);
    };
    // Radius 1 widens 10 and 12 to targets 9..13, and smoothing those reads one frame more on
    // either side, 8..14. Marks are therefore expected for seven frames though five are targets.
    const Disks got = smooth(1, Disks{10, 12});
    EXPECT_EQ(got, range(9, 13)) << "the request's targets, whatever the host says it wrote";
    ASSERT_EQ(t.client->smoothed.size(), 1u);
    const Json& request = t.client->smoothed[0];
    EXPECT_EQ(request["targets"], Json(range(9, 13)));
    EXPECT_EQ(request["radius"], 1);
    EXPECT_EQ(request["cache_dir"], tsy::shotdirs::smooth_flow_dir(t.root).string());
    EXPECT_EQ(request["cancel_file"], (t.tmp / "brush.cancel").string());
    // The order is numeric, so the marks object has to keep its keys as they were inserted; sorted
    // as text, 10 would come before 8.
    EXPECT_EQ(maps_during, (std::vector<std::string>{"8", "9", "10", "11", "12", "13", "14"}))
        << "every frame the smoothing of the targets reads, and it is on disk while the host works";
    EXPECT_TRUE(t.scratch_folders().empty()) << "the scratch folder goes when the call ends";
    EXPECT_FALSE(t.client->had_progress) << "no callback asked for, none passed";
    EXPECT_EQ(statuses, (std::vector<std::string>{tsy::progress_texts::smoothing_of(layer->name)}));
}

// Radius 0 and -3 both mean off, and frame 50 at radius 2 reaches 48..52, beyond the 20 mattes.
// Each case has to end before a status is sent, a scratch folder made or the client called.
TEST_F(Smoothing, NothingToSmoothTouchesNoServiceAndNoStatus) {
    struct Case {
        const char* what;
        std::int64_t radius;
        std::optional<Disks> disks;
    };
    const Case cases[] = {
        {"a radius that clamps to off", 0, std::nullopt},
        {"a negative radius", -3, Disks{5}},
        {"frames with no matte near them", 2, Disks{50}},
        {"an empty list of changed frames", 2, Disks{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(smooth(c.radius, c.disks).empty());
    }
    EXPECT_TRUE(t.client->smoothed.empty());
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(t.scratch_folders().empty());
}

TEST_F(Smoothing, FramesAreHandedOnOnlyWhenAsked) {
    // The hook calls on_progress without testing it, so asking for either option on its own must
    // be enough for a callback to be passed.
    t.client->during = [](const Json&, const tsy::clients::OnProgress& on_progress) {
        for (std::int64_t n : {2, 2, 5}) on_progress(n, 5, "frame");
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // Progress sees all three counts, the repeated 2 included.
    smooth(1, Disks{10, 12}, {.progress = [&](std::int64_t d, std::int64_t n) { seen.emplace_back(d, n); }});
    EXPECT_TRUE(t.client->had_progress);
    EXPECT_EQ(seen.size(), 3u);

    std::vector<Disks> handed;
    // The same counts now hand on frames: the repeat yields no empty batch, and the five targets
    // arrive in two parts.
    smooth(1, Disks{10, 12}, {.frames_done = [&](const Disks& f) { handed.push_back(f); }});
    EXPECT_EQ(handed, (std::vector<Disks>{{9, 10}, {11, 12, 13}}));
}

TEST_F(Smoothing, FailuresAndCancellationsPassUnchangedAndTheScratchFolderGoes) {
    t.client->during = [](const Json&, const tsy::clients::OnProgress&) { throw tsy::ServerError("host lost"); };
    // The inner try checks the message and throws again, because EXPECT_THROW by itself checks
    // just the type. Both must come through unchanged for a caller to tell a lost host from other
    // errors.
    EXPECT_THROW(
        {
            try {
                smooth(1, Disks{10});
            } catch (const tsy::ServerError& e) {
                EXPECT_STREQ(e.what(), "host lost");
                throw;
            }
        },
        tsy::ServerError);
    EXPECT_TRUE(t.scratch_folders().empty());

    // The hook is cleared first; otherwise the ServerError could hide whether the cancellation was
    // noticed.
    t.client->during = {};
    ctx.request_cancel();
    // The failed call above has already been recorded, so the count is compared with this value
    // and not with zero.
    const std::size_t before = t.client->smoothed.size();
    EXPECT_THROW(smooth(1, Disks{10}), tsy::JobCancelledError);
    EXPECT_EQ(t.client->smoothed.size(), before) << "cancelled before the host was asked";
    EXPECT_TRUE(t.scratch_folders().empty());
}

// --- The flow-ahead slot -------------------------------------------------------------

std::vector<std::string> pairs_in(const fs::path& folder) {
    // The position argument 0 makes rfind a test for the start of the name, so anything else in
    // the flow folder is left out.
    std::vector<std::string> out;
    for (const auto& name : tsy::testing::names_in(folder))
        if (name.rfind("pair_", 0) == 0) out.push_back(name);
    return out;
}

// A running job over a clip's plates: many pairs, so it is still at work when asked.
std::shared_ptr<af::FlowWorker> job_over(ClipTree& t, std::int64_t frames) {
    // Each disk d is paired with d + 1, which is why the list of frames stops one short of the
    // last plate. Flow is computed both ways: 6 plates give 5 neighbours and 10 files. The job
    // starts at once, so a test must wait() before it counts files.
    std::map<std::int64_t, std::string> plates;
    for (std::int64_t d = 1; d <= frames; ++d) plates[d] = ClipTree::frame(t.frames_dir(), d).string();
    const Json jobs = ts::flow_jobs(plates, range(1, frames - 1), nullptr, {smooth_fixture::H, smooth_fixture::W},
                                    tsy::shotdirs::smooth_flow_dir(t.root));
    return af::FlowWorker::start(jobs, {smooth_fixture::H, smooth_fixture::W}, tsy::shotdirs::smooth_flow_dir(t.root));
}

void stray_pair(const ClipTree& t) {
    // The content is no flow at all; the file serves to show whether files named like pairs get
    // removed.
    tsy::testing::write_file(tsy::shotdirs::smooth_flow_dir(t.root) / "pair_1_2_full.flo", "x");
}

TEST(FlowAheadSlot, AnotherClipsCallsLeaveTheJobRunning) {
    ClipTree a, b;
    a.plates(1, 6);
    b.plates(1, 6);
    smooth_fixture::Service& service = a.service;
    auto job = job_over(a, 6);
    ASSERT_TRUE(job);
    // The slot keeps the clip's root path beside the job, and that path decides whose job it is
    // when a clip asks for it.
    service._flow_ahead = std::make_pair(a.clip.root_path, job);
    stray_pair(b);

    // Taking for B must give nothing and leave the slot as it is. Dropping for B clears B's folder
    // on disk but must not stop A's job.
    EXPECT_FALSE(service._take_flow_ahead(b.clip));
    service.drop_smooth_flow(b.clip);
    EXPECT_TRUE(pairs_in(tsy::shotdirs::smooth_flow_dir(b.root)).empty()) << "B's pairs removed anyway";
    ASSERT_TRUE(service._flow_ahead);
    EXPECT_EQ(service._flow_ahead->second, job) << "A's job is still in the slot";

    // Taking empties the slot without stopping the job, so the taker is the one who waits for it
    // and later drops the pairs.
    EXPECT_EQ(service._take_flow_ahead(a.clip), job) << "handed over once";
    EXPECT_FALSE(service._flow_ahead);
    EXPECT_FALSE(service._take_flow_ahead(a.clip)) << "and only once";
    job->wait();
    EXPECT_EQ(pairs_in(tsy::shotdirs::smooth_flow_dir(a.root)).size(), 10u) << "the pairs stay with the taker";
    service.drop_smooth_flow(a.clip);
    EXPECT_TRUE(pairs_in(tsy::shotdirs::smooth_flow_dir(a.root)).empty());
    service._stop_flow_ahead();  // an empty slot: nothing to do
    EXPECT_FALSE(service._flow_ahead);
}

TEST(FlowAheadSlot, StoppingAJobRemovesItsRootsPairsAndWritesNoneAfter) {
    ClipTree a;
    a.plates(1, 40);
    // 40 plates make 78 files, enough work that the stop is meant to meet a job still running.
    a.service._flow_ahead = std::make_pair(a.clip.root_path, job_over(a, 40));
    a.service._stop_flow_ahead();
    EXPECT_FALSE(a.service._flow_ahead);
    EXPECT_TRUE(pairs_in(tsy::shotdirs::smooth_flow_dir(a.root)).empty());
    // A worker that was still writing when the folder was cleared would show up during this pause.
    // The stop must therefore end the writing before it removes the pairs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(pairs_in(tsy::shotdirs::smooth_flow_dir(a.root)).empty()) << "a stopped job writes no later pair";
}

TEST(FlowAhead, AheadOfARunThePairsOfEveryLayerAreComputedOnce) {
    ClipTree t;
    t.plates(1, 6);
    tsy::promptbench::Promptbench s;
    s.create_layer("Hair");
    s.create_layer("Coat");  // same window (the whole plate): its pairs are the first layer's
    // The range holds indices from 0 with both ends included, so {1, 3} is disks 2 to 4 in a clip
    // that starts at 1.
    t.clip.in_out_range = tsy::shotmemo::InOutRange{1, 3};
    // The stray pair (1, 2) lies outside that range, so the new job cannot overwrite it; its
    // absence below proves the clearing.
    stray_pair(t);
    // The radius arrives as text here and must be read as the number 2.
    t.service.start_smooth_flow(t.clip, &s, std::nullopt, Json("2"));
    ASSERT_TRUE(t.service._flow_ahead);
    EXPECT_EQ(t.service._flow_ahead->first, t.clip.root_path);
    // The pairs are written in the background; listing them earlier could miss some.
    t.service._flow_ahead->second->wait();
    // Range indices 1..3 are disks 2..4: the pairs (2, 3) and (3, 4), both ways, and the
    // old pair removed before the start.
    EXPECT_EQ(
        pairs_in(tsy::shotdirs::smooth_flow_dir(t.root)),
        (std::vector<std::string>{"pair_2_3_full.flo", "pair_3_2_full.flo", "pair_3_4_full.flo", "pair_4_3_full.flo"}));

    // A radius that clamps to off stops the running job and leaves the flow folder alone.
    ClipTree other;
    other.plates(1, 6);
    stray_pair(other);
    // The call is made on t's service with another clip. The service has one slot, so turning
    // smoothing off stops the job there even though it belongs to a different root, and clears
    // that root's pairs, not those of the clip passed in.
    t.service.start_smooth_flow(other.clip, &s, std::nullopt, 0);
    EXPECT_FALSE(t.service._flow_ahead);
    EXPECT_TRUE(pairs_in(tsy::shotdirs::smooth_flow_dir(t.root)).empty()) << "the stopped job's pairs";
    EXPECT_EQ(pairs_in(tsy::shotdirs::smooth_flow_dir(other.root)).size(), 1u);

    // A clip without an expected frame range starts nothing.
    other.clip.input_asset.reset();
    other.service.start_smooth_flow(other.clip, &s, std::nullopt, 2);
    EXPECT_FALSE(other.service._flow_ahead);
}

// Ahead of a run on a shot whose object crosses the plate, the flow a frame needs is the
// same at 10 and at 40 frames (the pairs kept in windows of the frames near them, not one
// window over the whole clip), and what the flow ahead leaves in the clip's flow folder
// keeps to its bound.
TEST(FlowAhead, TheFlowOfAFrameDoesNotGrowWithTheClipAndWhatStaysKeepsToItsBound) {
    // The plate is much wider than the 12-pixel box, so a window that follows the object and one
    // that spans its whole path differ clearly in size.
    constexpr int PW = 160, PH = 48;
    struct Measure {
        std::uint64_t bytes = 0;
        std::size_t pairs = 0;
    };
    auto ahead = [&](std::int64_t frames, std::uint64_t budget) {
        ClipTree t;
        cv::Mat texture(PH, PW, CV_8UC3);
        // The fixed seed gives the same texture in each call, and each plate of a clip holds that
        // same picture, so sizes can be compared between clip lengths.
        cv::RNG rng(4);
        rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
        for (std::int64_t d = 1; d <= frames; ++d)
            cv::imwrite(ClipTree::frame(t.frames_dir(), d).string(), texture);
        // The plates are written here at their own size, so the asset that plates() would set has
        // to be set by hand.
        t.clip.input_asset = tsy::shotmemo::ClipAsset(t.frames_dir().string(), tsy::shotmemo::ASSET_SEQUENCE);
        t.clip.in_out_range = tsy::shotmemo::InOutRange{0, frames - 1};
        tsy::promptbench::Promptbench s;
        auto layer = s.create_layer("Hair");
        // A 12x12 box moving two pixels a frame to the right.
        for (std::int64_t k = 0; k < frames; ++k)
            layer->crop_boxes[k] = {(4.0 + 2.0 * k) / PW, 10.0 / PH, (16.0 + 2.0 * k) / PW, 22.0 / PH};
        const std::uint64_t before = ts::detail::flow_ahead_budget();
        // The budget is a shared setting, changed just around the start call and put back before
        // the wait. The bound has to be taken up while the jobs are being planned, not later by
        // the worker.
        ts::detail::flow_ahead_budget() = budget;
        t.service.start_smooth_flow(t.clip, &s, std::nullopt, Json(2));
        ts::detail::flow_ahead_budget() = before;
        EXPECT_TRUE(t.service._flow_ahead);
        if (t.service._flow_ahead) t.service._flow_ahead->second->wait();
        Measure m;
        // Measured before the stop below, which removes the pairs.
        for (const auto& name : pairs_in(tsy::shotdirs::smooth_flow_dir(t.root))) {
            m.bytes += fs::file_size(tsy::shotdirs::smooth_flow_dir(t.root) / name);
            ++m.pairs;
        }
        t.service._stop_flow_ahead();
        return m;
    };
    const std::uint64_t all = ts::FLOW_AHEAD_MAX_BYTES;
    const Measure ten = ahead(10, all), forty = ahead(40, all);
    // 10 frames have 9 neighbours and 40 have 39, each computed both ways: 18 and 78 files.
    ASSERT_EQ(ten.pairs, 18u);
    ASSERT_EQ(forty.pairs, 78u);
    const double per_frame_ten = double(ten.bytes) / 9, per_frame_forty = double(forty.bytes) / 39;
    // The bytes are divided by the 9 and 39 steps between frames, and 15 percent is allowed for
    // windows that do not come out quite alike.
    EXPECT_LT(per_frame_forty, 1.15 * per_frame_ten) << per_frame_ten << " against " << per_frame_forty << " bytes";

    // A bound smaller than the clip's flow: the jobs past it are not begun.
    const Measure bounded = ahead(40, forty.bytes / 4);
    EXPECT_LE(bounded.bytes, forty.bytes / 4);
    EXPECT_GT(bounded.pairs, 0u);
    // With a quarter of the bytes some pairs must be made and some left out; zero pairs would keep
    // to the bound too, hence the check above.
    EXPECT_LT(bounded.pairs, forty.pairs);
}

TEST(FlowAhead, BesideARunTheOldJobStopsOnlyWhenThereIsSomethingToStart) {
    ClipTree t;
    t.plates(1, 8);
    t.mattes(1, 8);
    tsy::promptbench::Layer layer(1, "Hair", std::nullopt);
    auto ahead = job_over(t, 8);
    t.service._flow_ahead = std::make_pair(t.clip.root_path, ahead);

    t.service._start_flow_beside_run(t.clip, layer, 0, Disks{3}, {smooth_fixture::H, smooth_fixture::W});
    // Frame 30 at radius 2 reaches 28..32, and the mattes end at 8, so there is no target. The
    // running job must not be given up for a start that then does nothing.
    t.service._start_flow_beside_run(t.clip, layer, 2, Disks{30}, {smooth_fixture::H, smooth_fixture::W});
    ASSERT_TRUE(t.service._flow_ahead);
    EXPECT_EQ(t.service._flow_ahead->second, ahead) << "radius off, or no target: the job ahead keeps running";

    t.service._start_flow_beside_run(t.clip, layer, 1, Disks{3}, {smooth_fixture::H, smooth_fixture::W});
    ASSERT_TRUE(t.service._flow_ahead);
    // `ahead` still holds the old job, so its address cannot be reused and the comparison really
    // tells two jobs apart.
    EXPECT_NE(t.service._flow_ahead->second, ahead);
    t.service._flow_ahead->second->wait();
    // Targets 2..4 read frames 1..5: the four pairs between them, both ways.
    EXPECT_EQ(pairs_in(tsy::shotdirs::smooth_flow_dir(t.root)).size(), 8u);
}

}  // namespace smoothing_test
