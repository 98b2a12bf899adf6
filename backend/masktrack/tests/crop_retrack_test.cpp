// The cropped second pass over small objects: the plate size and the mask boxes it plans
// from, and the retrack itself over the real segmentation server child and its CPU engine
// (masks rewritten in cropped sessions, skipped layers, a refused window list, a
// cancellation between chunks).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/tests/tracker_fixtures.h"
#include "engines/segmentation/model_folder.h"

namespace crop_retrack_test {

namespace fs = std::filesystem;
using namespace tsy;
using tsy::masktrack::testing::iou;
using tsy::masktrack::testing::PassingTracker;
using tsy::masktrack::testing::write_png;
using tsy::testing::TempDir;

// Frame indices in these tests count from 0 while the plate files are numbered from START, so
// index 5 is stored as frame 1006.
constexpr std::int64_t START = 1001;
const cv::Size kPlate(160, 120);

cv::Mat read_mask(const fs::path& p) { return tsy::masktrack::testing::read_mask(p, kPlate); }

TEST(CropRetrackMeasures, ThePlateSizeIsTheFirstFramesSize) {
    TempDir tmp("tsy-crop-plate");
    const fs::path frames = tmp / "frames";
    EXPECT_FALSE(masktrack::_plate_size_of(frames)) << "no folder";
    fs::create_directories(frames);
    tsy::testing::write_file(frames / "notes.txt", "not a picture");  // no frame to anyone
    // The JPG has the lowest number but must not count: alone it gives no size, and once the PNGs
    // exist it must not be taken for the first frame.
    write_png(frames / names::seq_name(frames, 1001, "jpg"), cv::Mat::zeros(4, 4, CV_8U));
    EXPECT_FALSE(masktrack::_plate_size_of(frames)) << "no PNG frame";
    // cv::Mat takes rows before columns, while the expected pair is width before height, hence
    // 1080, 1920 here and {1920, 1080} below. Frame 1003 has another size so that picking the
    // wrong frame would show.
    write_png(frames / names::seq_name(frames, 1002, "png"), cv::Mat::zeros(1080, 1920, CV_8UC3));
    write_png(frames / names::seq_name(frames, 1003, "png"), cv::Mat::zeros(10, 20, CV_8UC3));
    EXPECT_EQ(masktrack::_plate_size_of(frames), (std::pair<int, int>{1920, 1080}));
    // Number 1000 sorts before 1002 and so becomes the first frame. Its failure to decode must end
    // in no size, not in a fall back to the next readable frame.
    tsy::testing::write_file(frames / names::seq_name(frames, 1000, "png"), "not a picture");
    EXPECT_FALSE(masktrack::_plate_size_of(frames)) << "the first frame does not decode";

    // An imported clip's model frames carry their own names; the sessions read them all the
    // same, in their natural order.
    const fs::path imported = tmp / "imported";
    fs::create_directories(imported);
    // Written with the higher number first and with different sizes, so only ordering by name
    // gives the 160 by 90 of frame_0002.
    write_png(imported / "frame_0010.png", cv::Mat::zeros(10, 20, CV_8UC3));
    write_png(imported / "frame_0002.png", cv::Mat::zeros(90, 160, CV_8UC3));
    EXPECT_EQ(masktrack::_plate_size_of(imported), (std::pair<int, int>{160, 90}));
}

TEST(CropRetrackMeasures, BoxesFromLayerMasksAreNormalisedAndSkipWhatHoldsNoObject) {
    TempDir tmp("tsy-crop-boxes");
    const fs::path masks = tmp / "Hard";
    cv::Mat object = cv::Mat::zeros(50, 100, CV_8U);
    object(cv::Rect(10, 0, 10, 10)).setTo(255);  // columns 10-19, rows 0-9
    write_png(mask_publish::layer_frame_path(masks, 3, 5, START), object);
    write_png(mask_publish::layer_frame_path(masks, 3, 6, START), cv::Mat::zeros(50, 100, CV_8U));  // empty
    tsy::testing::write_file(mask_publish::layer_frame_path(masks, 3, 7, START), "not a picture");
    write_png(mask_publish::layer_frame_path(masks, 3, 9, START), object);  // outside lo..hi
    // Of the range 4 to 8, frames 4 and 8 have no file, 6 is black and 7 does not decode; each is
    // left out of the map instead of getting an empty box. Only frame 5 remains.
    const auto boxes = masktrack::_boxes_from_layer_masks(masks, 3, START, 4, 8);
    ASSERT_EQ(boxes.size(), 1u);
    const auto& b = boxes.at(5);
    // The box is left, top, right, bottom as fractions of the mask's size, with the far edges
    // exclusive: columns 10-19 of 100 give 0.1 to 0.2, and rows 0-9 of 50 give 0.0 to 0.2.
    EXPECT_DOUBLE_EQ(b[0], 0.1);
    EXPECT_DOUBLE_EQ(b[1], 0.0);
    EXPECT_DOUBLE_EQ(b[2], 0.2);
    EXPECT_DOUBLE_EQ(b[3], 0.2);
}

// The real client, with the requests that matter here counted.
class CountingTracker : public PassingTracker {
public:
    using PassingTracker::PassingTracker;
    std::vector<Json> starts() const { return params("start_video_session"); }

    Json start_video_session(const fs::path& frames, const Json& params, const clients::TrackerCallbacks& cb) override {
        // Noted before it is passed on, so a session the server refuses still counts as a request
        // and its parameters can be inspected.
        note("start_video_session", params);
        return inner_->start_video_session(frames, params, cb);
    }
    Json propagate(const Json& params, const clients::TrackerCallbacks& cb) override {
        note("propagate");
        return inner_->propagate(params, cb);
    }
    void close_video_session(const std::string& sid, const Json& params) override {
        note("close_video_session");
        inner_->close_video_session(sid, params);
    }
    void release_plate_store() override {
        note("release_plate_store");
        inner_->release_plate_store();
    }
};

// A red disc on a grey plate, small on every frame (radius 7 against a short side of 120)
// unless a frame lists a larger radius. The pass-1 masks are crude: the disc's square box.
class CropRetrackRoad : public ::testing::Test {
protected:
    // Must stay declared before env, whose initialisers build their paths from it: members are
    // constructed in the order of declaration and destroyed in reverse.
    TempDir tmp{"tsy-crop-retrack"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                {"XDG_CACHE_HOME", (tmp / "cache").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()}};
    logging::LogCapture logs;
    masktrack::SegmentationMixin service;
    masktrack::testing::World world;
    progress::ProgressContext ctx;
    std::vector<std::string> statuses;
    std::vector<progress::TrackWindowMark> windows;
    std::vector<progress::TrackPlanMark> plans;
    std::shared_ptr<CountingTracker> tracker;
    fs::path frames, masks, inflight;
    std::map<int, int> radius_at;  // frame to a radius other than 7

    void SetUp() override {
        frames = tmp / "clip" / "frames";
        masks = tmp / "clip" / "alpha" / "Hard";
        inflight = masks / "_inflight" / "ab12cd34";
        fs::create_directories(inflight);
        // These callbacks only collect what the service reports, in order, so a test can check the
        // first and last mark after the run. A test that replaces one has to do the collecting
        // itself.
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.on_track_window = [this](const progress::TrackWindowMark& m) { windows.push_back(m); };
        ctx.on_track_plan = [this](const progress::TrackPlanMark& m) { plans.push_back(m); };
        const fs::path checkpoint = segmentation::write_model_folder(tmp / "models");
        // The options are filled in by a lambda that is called on the spot, so the finished client
        // goes straight into the tracker that wraps it.
        tracker = std::make_shared<CountingTracker>([&] {
            clients::SAM3ClientOptions o;
            o.program = fs::path(TSY_MASKSERVER);
            o.checkpoint_dir = checkpoint.parent_path();
            // Points the child's temporary files into the test's own folder, away from the
            // system's.
            o.extra_env = std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}};
            o.tuning.stop_grace_sec = 0.2;
            return std::make_shared<clients::SAM3Client>(std::move(o));
        }());
    }
    // Stops the server child before the fixture's members go, among them the folder it works in.
    void TearDown() override { tracker->shutdown(); }

    // The disc moves 3 pixels to the right per frame, from x = 40 on frame 0 to x = 97 on frame
    // 19. Longer clips or larger radii must keep the square of crude() inside the plate, as
    // cv::Mat throws on a region that leaves it.
    cv::Point centre(int f) const { return {40 + 3 * f, 60}; }
    int radius(int f) const { return radius_at.count(f) ? radius_at.at(f) : 7; }
    cv::Mat truth(int f) const {
        cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
        cv::circle(m, centre(f), radius(f), 255, cv::FILLED);
        return m;
    }
    // The square has a side of 2r + 1, so radius 7 gives 15 by 15, or 225 pixels. It holds the
    // whole disc plus four empty corners, which leaves the retrack room to raise the overlap with
    // truth().
    cv::Mat crude(int f) const {
        const int r = radius(f);
        cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
        m(cv::Rect(centre(f).x - r, centre(f).y - r, 2 * r + 1, 2 * r + 1)).setTo(255);
        return m;
    }

    // The clip's frames and the layer's pass-1 masks (raw member and composite) on 0..n-1.
    void write_clip(int n, std::int64_t layer_id, std::int64_t obj_id) {
        for (int f = 0; f < n; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(118, 118, 118));
            bgr.setTo(cv::Scalar(30, 30, 215), truth(f));
            write_png(frames / names::seq_name(frames, START + f, "png"), bgr);
            // The raw member goes first: the publish call on the next line gets only the object's
            // id and the frame, not the pixels.
            write_png(mask_publish::raw_member_path(masks, obj_id, f, START), crude(f));
            ASSERT_TRUE(mask_publish::publish_layer_mask_frame(masks, layer_id, {obj_id}, f, START));
        }
    }

    fs::path layer_frame(std::int64_t layer_id, int f) const {
        return mask_publish::layer_frame_path(masks, layer_id, f, START);
    }

    masktrack::RetrackSmallCropOptions options(int n) {
        // The range includes both ends, so n frames run from 0 to n - 1. The options point to the
        // fixture's session, tracker and context, which is how a test can read their state after
        // the run. Layer 1 is made of object 1 alone.
        return {.session = &world.session,
                .tracker = tracker.get(),
                .frames_dir = frames,
                .masks_base_dir = masks,
                .plate_w = kPlate.width,
                .plate_h = kPlate.height,
                .range_lo = 0,
                .range_hi = n - 1,
                .start_frame = START,
                .inflight_dir = inflight,
                .members_by_layer = {{1, {1}}},
                .ctx = &ctx,
                .stamp_keys_for = [](std::int64_t) { return Json::array(); }};
    }

    bool logged(const std::string& fragment) const {
        for (const auto& m : logs.messages("backend.masktrack"))
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
};

TEST_F(CropRetrackRoad, ASmallDiscIsRetrackedInWindowsAndItsFramesRewritten) {
    constexpr int n = 12;
    auto hero = world.add_layer(1, "Hero");
    // The text key puts the layer's keyframe at 3, away from both ends, so the chunk 0-11 is
    // seeded inside and not on its first frame.
    world.text_key(1, 3, "red");
    world.add_layer(2, "Pair", {5, 6});  // two instances: one window cannot serve both
    write_clip(n, 1, 1);
    auto bar = ctx.bar(100);
    // The section is 40 of the bar's 100, so a retrack that walks all of its section leaves the
    // bar at 40.
    bar->section(40);

    auto o = options(n);
    o.track_bar = bar.get();
    const std::int64_t rewritten = service._retrack_small_crop_chunks(o);

    EXPECT_EQ(rewritten, n - 1) << "every frame but the seed";
    EXPECT_TRUE(logged("SAM3 crop retrack: skip layer 2, 2 objects share one window"));
    ASSERT_EQ(tracker->starts().size(), 1u);
    const Json start = tracker->starts()[0];
    EXPECT_EQ(start["frame_range"], Json::array({0, n - 1}));
    // One crop window per frame of the chunk, here 12; the server refuses a list of any other
    // length, as the next test shows.
    EXPECT_EQ(start["crop_windows"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(start["crop_plate"], Json::array({kPlate.width, kPlate.height}));
    EXPECT_EQ(start["trim_past_non_cond_mem"], false) << "seeded on its keyframe, inside the chunk";
    for (int f = 0; f < n; ++f) {
        const cv::Mat now = read_mask(layer_frame(1, f));
        if (f == 3) {
            // Both sides are masks of 0 and 255, so a count of zero differing pixels means that
            // the seed frame equals its pass-1 square exactly.
            EXPECT_EQ(cv::countNonZero(now != (crude(f) > 0)), 0) << "the seed keeps its mask";
            continue;
        }
        // Two checks are needed: the floor of 0.75 says the new mask fits the disc, and the
        // comparison with the crude square says it fits better than what was there before.
        EXPECT_GE(iou(now, truth(f)), 0.75) << "frame " << f;
        EXPECT_GT(iou(now, truth(f)), iou(crude(f), truth(f))) << "frame " << f << " was rewritten";
    }
    EXPECT_FALSE(fs::exists(inflight / "crop")) << "the scratch folder is gone";
    EXPECT_TRUE(fs::exists(masks / "layer_1" / track_record::RECORD_FILE));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), progress_texts::shown(progress_texts::FOLLOWING_CLOSER)),
              statuses.end());
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans.front(), (progress::TrackPlanMark{1, {{0, n - 1}}}));
    // A plan with layer -1 and no stretches is the closing mark that clears the display; the
    // window mark of three -1 values does the same below.
    EXPECT_EQ(plans.back(), (progress::TrackPlanMark{-1, {}}));
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.back(), (progress::TrackWindowMark{-1, -1, -1}));
    EXPECT_EQ(tracker->count("release_plate_store"), 1u);
    EXPECT_DOUBLE_EQ(bar->position(), 40.0) << "the section is walked to its end";
    EXPECT_EQ(bar->message(), "Crop retrack Hero");
    ASSERT_TRUE(hero->crop_boxes.size() >= static_cast<std::size_t>(n)) << "boxes measured from the masks are kept";
}

TEST_F(CropRetrackRoad, ARefusedWindowListClosesTheChunkAndRemovesItsScratch) {
    constexpr int n = 10;
    world.add_layer(1, "Hero");
    write_clip(n, 1, 1);
    // Runs the real planner and then drops its last window, which leaves 9 windows for 10 frames.
    // The refusal therefore comes from the real server and not from a made-up error. The override
    // lasts as long as this object.
    masktrack::detail::ScopedCropPlanners short_list(
        {.plan_crop_windows = [](const auto& boxes, std::int64_t count, int w, int h, const auto& opts) {
            auto plan = two_pass_track::plan_crop_windows(boxes, count, w, h, opts);
            if (plan) plan->windows.pop_back();
            return plan;
        }});
    try {
        service._retrack_small_crop_chunks(options(n));
        FAIL() << "the server refuses the list";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("crop_windows has 9 entries for 10 frames"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(inflight / "crop"));
    EXPECT_EQ(tracker->count("propagate"), 0u);
    // The plate store is released once even though the run ends in an exception.
    EXPECT_EQ(tracker->count("release_plate_store"), 1u);
    EXPECT_EQ(windows.back(), (progress::TrackWindowMark{-1, -1, -1}));
    // No propagation ran, so each frame must still match its pass-1 square exactly, hence an
    // overlap of 1.0.
    for (int f = 0; f < n; ++f) EXPECT_EQ(iou(read_mask(layer_frame(1, f)), crude(f) > 0), 1.0) << "frame " << f;
}

TEST_F(CropRetrackRoad, ACancellationBeforeTheSecondChunkKeepsTheFirstChunksMasks) {
    constexpr int n = 20;
    for (int f = 9; f <= 10; ++f) radius_at[f] = 18;  // too large here: two stretches, 0-8 and 11-19
    world.add_layer(1, "Hero");
    write_clip(n, 1, 1);
    std::atomic<bool> stop{false};
    ctx.cancel_source = [&] { return stop.load(); };
    // Replaces the callback from SetUp, so it has to collect the marks too. A mark with layer 1
    // and first -1 comes when a chunk is done, and raising the flag there puts the cancellation
    // between the two chunks.
    ctx.on_track_window = [&](const progress::TrackWindowMark& m) {
        windows.push_back(m);
        if (m.layer == 1 && m.first == -1) stop = true;  // the first chunk was cleared from the display
    };
    EXPECT_THROW(service._retrack_small_crop_chunks(options(n)), JobCancelledError);

    EXPECT_EQ(tracker->count("propagate"), 1u);
    EXPECT_EQ(tracker->count("close_video_session"), 1u);
    for (int f = 1; f <= 8; ++f) EXPECT_GT(iou(read_mask(layer_frame(1, f)), truth(f)), iou(crude(f), truth(f))) << f;
    // The second stretch was never walked, so its masks are still the squares. Frames 9 and 10
    // belong to neither stretch and are left out of both loops.
    for (int f = 11; f < n; ++f) EXPECT_EQ(iou(read_mask(layer_frame(1, f)), crude(f) > 0), 1.0) << f;
    EXPECT_EQ(windows.back(), (progress::TrackWindowMark{-1, -1, -1}));
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans.front().stretches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 8}, {11, 19}}));
    EXPECT_EQ(plans.back(), (progress::TrackPlanMark{-1, {}}));
    EXPECT_EQ(tracker->count("release_plate_store"), 1u);
}

// A job that walked some frames of a layer again follows them closer in the chunks a track
// of the whole layer plans (its stretches cut from every frame's box), rewriting only the
// frames it walked; a chunk that holds none of them runs no session.
TEST_F(CropRetrackRoad, AJobThatWalkedSomeFramesRewritesThemInTheChunksOfTheWholeLayer) {
    struct Case {
        const char* name;
        std::set<std::int64_t> walked;
        std::vector<Json> ranges;  // of the sessions opened
    };
    constexpr int n = 20;
    // The walked frames choose which chunks run, not how long they are: 6, 7 and 8 still open a
    // session over all of 0-8. Frames 2 and 15 fall in one stretch each and open both.
    const Case cases[] = {
        {"the end of the first stretch, too short to be a stretch of its own", {6, 7, 8}, {Json::array({0, 8})}},
        {"frames of both stretches", {2, 15}, {Json::array({0, 8}), Json::array({11, 19})}},
        {"only frames too large to follow closer", {9, 10}, {}},
    };
    for (int f = 9; f <= 10; ++f) radius_at[f] = 18;  // two stretches, 0-8 and 11-19
    world.add_layer(1, "Hero");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the crude masks back for each case, so what an earlier case rewrote cannot pass for
        // a change in this one.
        write_clip(n, 1, 1);
        // The tracker keeps its requests over all cases; this count marks where the sessions of
        // the current one begin.
        const std::size_t opened = tracker->starts().size();
        std::map<int, std::string> before;
        // The files are compared byte by byte, so the test sees whether a frame was written anew
        // without having to judge its picture.
        for (int f = 0; f < n; ++f) before[f] = tsy::testing::read_file(layer_frame(1, f));

        auto o = options(n);
        // Keyed by layer id, with frame indices counted from 0.
        o.walked = std::map<std::int64_t, std::set<std::int64_t>>{{1, c.walked}};
        const std::int64_t rewritten = service._retrack_small_crop_chunks(o);

        std::vector<Json> ranges;
        const std::vector<Json> starts = tracker->starts();
        for (std::size_t i = opened; i < starts.size(); ++i) ranges.push_back(starts[i]["frame_range"]);
        EXPECT_EQ(ranges, c.ranges);
        std::int64_t changed = 0;
        for (int f = 0; f < n; ++f) {
            const bool now_other = tsy::testing::read_file(layer_frame(1, f)) != before[f];
            changed += now_other;
            if (!c.walked.count(f)) {
                EXPECT_FALSE(now_other) << "frame " << f << " was not walked";
            }
        }
        // The returned count must be the number of files that really changed, not the number of
        // frames the sessions went over.
        EXPECT_EQ(rewritten, changed);
        if (!c.ranges.empty()) {
            EXPECT_GT(changed, 0);
        }
    }
}

// A tracker that answers from a script: propagate writes the scripted flat masks into its
// output folder and streams the scripted records; every request is kept.
class ScriptedTracker : public clients::SAM3Tracker {
public:
    // One step of the script: the record handed to the callback, and whether a mask file is on
    // disk when it arrives. Setting file to false plays a tracker that reports a frame without
    // having written it.
    struct Streamed {
        Json record;
        bool file = true;  // the flat mask lies in the output folder
    };
    std::vector<Streamed> script;
    // What propagate returns once the script has run; a test fills it with the lost and walked
    // frames that the service reads afterwards.
    Json answer = Json::object();
    std::vector<std::pair<std::string, Json>> requests;

    std::string type_name() const override { return "ScriptedTracker"; }
    void cancel() override {}
    Json warmup(bool) override { return Json::object(); }
    void shutdown() override {}
    Json segment_frame_interactive(const Json&, const clients::TrackerCallbacks&) override { return Json::object(); }
    Json edit_frame_mask(const Json&) override { return Json::object(); }
    Json reclaim_vram() override { return Json::object(); }
    Json start_video_session(const fs::path&, const Json& params, const clients::TrackerCallbacks&) override {
        requests.emplace_back("start_video_session", params);
        return {{"session_id", "s1"}};
    }
    Json add_prompt(const Json& params) override {
        requests.emplace_back("add_prompt", params);
        return Json::object();
    }
    Json propagate(const Json& params, const clients::TrackerCallbacks& cb) override {
        requests.emplace_back("propagate", params);
        const fs::path out = params["output_dir"].get<std::string>();
        for (const Streamed& s : script) {
            // The file must be in place before the record is handed over below, because the
            // service publishes from within that callback and moves the file away.
            if (s.file && s.record.contains("frame_index")) {
                cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
                // The disc reaches from 74 to 86 across and 54 to 66 down, well clear of the 10 by
                // 10 square in the corner, so a look at the corner tells old masks from new ones.
                cv::circle(m, {80, 60}, 6, 255, cv::FILLED);
                write_png(out / names::name("obj", 1, {.frame = s.record["frame_index"].get<std::int64_t>(), .ext = "png"}),
                          m);
            }
            cb.on_frame_mask(s.record);
        }
        return answer;
    }
    void close_video_session(const std::string& sid, const Json& params) override {
        requests.emplace_back("close_video_session", Json{{"sid", sid}, {"params", params}});
    }
    void release_plate_store() override {}
    void release_frames() override {}

    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.first);
        return out;
    }
    Json params_of(const std::string& op) const {
        // Returns the parameters of the first request with that name, or a null Json when there
        // was none.
        for (const auto& r : requests)
            if (r.first == op) return r.second;
        return Json();
    }
};

class CropChunk : public ::testing::Test {
protected:
    TempDir tmp{"tsy-crop-chunk"};
    logging::LogCapture logs;
    masktrack::SegmentationMixin service;
    masktrack::testing::World world;
    progress::ProgressContext ctx;
    ScriptedTracker tracker;
    fs::path masks, inflight;
    promptbench::LayerPtr layer;
    std::vector<std::int64_t> shown;

    void SetUp() override {
        masks = tmp / "clip" / "alpha" / "Hard";
        inflight = masks / "_inflight" / "ab12cd34";
        layer = world.add_layer(1, "Hero");
        // Notes each frame the service announces, in order, which can differ from the frames it
        // counts as published.
        ctx.on_frame_mask = [this](std::int64_t f, std::int64_t, const std::string&) { shown.push_back(f); };
        // Pass-1 masks on frames 8..19: a square in the plate's corner.
        for (int f = 8; f < 20; ++f) {
            cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
            m(cv::Rect(0, 0, 10, 10)).setTo(255);
            write_png(mask_publish::raw_member_path(masks, 1, f, START), m);
            // A fatal failure in SetUp keeps the test body from running, so no test starts on a
            // half-written set of masks.
            ASSERT_TRUE(mask_publish::publish_layer_mask_frame(masks, 1, {1}, f, START));
        }
    }

    masktrack::RetrackCropChunkOptions chunk(std::int64_t start, std::int64_t end, std::int64_t seed) {
        // The same box on frames 0 to 29, more than any chunk here covers, so planning never lacks
        // a box unless a test clears the map.
        std::map<std::int64_t, two_pass_track::PixelBox> boxes;
        for (std::int64_t f = 0; f < 30; ++f) boxes[f] = {74, 54, 86, 66};
        return {.tracker = &tracker, .layer = layer, .obj_id = 1, .chunk = {start, end, seed}, .pixel_boxes = boxes,
                .frames_dir = tmp / "frames", .masks_base_dir = masks, .plate_w = kPlate.width,
                .plate_h = kPlate.height, .start_frame = START, .inflight_dir = inflight,
                .members_by_layer = {{1, {1}}}, .ctx = &ctx, .run_id = "ab12cd34"};
    }
    // Builds one streamed record. Leaving out bbox means the object was not found on that frame,
    // and leaving out mask means the message carries no mask; the service treats the two
    // differently.
    static Json record(std::int64_t frame, bool bbox = true, bool mask = true) {
        Json r = {{"frame_index", frame}, {"obj_id", 1}};
        if (mask) r["mask_b64"] = "QUJD";
        if (bbox) r["bbox"] = Json::array({0.4, 0.4, 0.6, 0.6});
        return r;
    }
    bool logged_starting(const std::string& text) const {
        // rfind with position 0 tests only the start of the message, so this is a prefix match.
        for (const auto& m : logs.messages("backend.masktrack"))
            if (m.rfind(text, 0) == 0) return true;
        return false;
    }
    // Gives 100 while the pass-1 square is still there and 0 once the scripted disc has replaced
    // it. Only frames 8 to 19 have a file to read.
    int corner_pixels(int f) const {
        const cv::Mat m = cv::imread(mask_publish::layer_frame_path(masks, 1, f, START).string(), cv::IMREAD_GRAYSCALE);
        return cv::countNonZero(m(cv::Rect(0, 0, 10, 10)));
    }
};

TEST_F(CropChunk, OnlyTheFramesTheChunkMayReplaceArePublishedAndCounted) {
    tracker.script = {
        {record(12)},                        // the seed keeps its prompt mask
        {record(14)},                        // a correction frame keeps its own
        {record(9)},                         // before the chunk
        {record(17)},                        // not among the frames it may publish
        {record(10, true, false), false},    // no mask in the message
        {record(11)},                        // published and found
        {record(13, false)},                 // published, the object not found
        {record(15)},                        // the first publish fails; the replay writes it
        {record(16), false},                 // no mask file: nothing to publish
    };
    // The answer uses frame indices from 0 and keys the lost frames by object id as text. The
    // session's own list, set on the next line, holds numbers counted from START.
    tracker.answer = {{"lost_frames", {{"1", {13, 16}}}}, {"walked", {10, 17}}};
    // Frame 11 lies in the walked range 10-17 and is not among the lost ones, so it must leave the
    // list. Frame 19 lies outside that range and must stay.
    world.session._track_lost_frames.set(1, {START + 11, START + 19});
    int refused = 0;
    masktrack::detail::ScopedReplaceOps flaky({.rename = [&](const fs::path& from, const fs::path& to) {
                                                   // The name is tested first, so refused counts only
                                                   // the renames of frame 15: the first one throws and
                                                   // later ones go through.
                                                   if (from.filename() == names::name("obj", 1, {.frame = 15, .ext = "png"}) &&
                                                       refused++ == 0)
                                                       throw fs::filesystem_error("held open", from, to,
                                                                                  std::make_error_code(std::errc::device_or_resource_busy));
                                                   fs::rename(from, to);
                                               },
                                               .copy = [](const fs::path& from, const fs::path& to) {
                                                   // With copying refused as well, a failed rename
                                                   // cannot be made good by a copy, so the first
                                                   // publish of frame 15 really fails.
                                                   throw fs::filesystem_error("no room", from, to,
                                                                              std::make_error_code(std::errc::no_space_on_device));
                                               }});
    std::set<std::int64_t> published;
    auto o = chunk(10, 17, 12);
    o.keep_frames = {14};
    // Frames 12 and 14 are listed on purpose: the seed and the kept frame must stay untouched even
    // though this set allows them. Frame 17 is in the chunk but not listed here.
    o.publish_only = std::set<std::int64_t>{10, 11, 12, 13, 14, 15, 16};
    o.published_frames = &published;
    o.lost_frames_into = &world.session;

    // Frames 11, 13 and 15 make up the three. A frame where the object was not found, such as 13,
    // still counts as published.
    EXPECT_EQ(service._retrack_one_crop_chunk(o), 3);
    EXPECT_EQ(published, (std::set<std::int64_t>{11, 13, 15}));
    EXPECT_EQ(shown, (std::vector<std::int64_t>{11, 13})) << "a failed publish is not shown";
    for (int f : {11, 13}) EXPECT_EQ(corner_pixels(f), 0) << "frame " << f << " replaced";
    for (int f : {9, 10, 12, 14, 15, 16, 17}) EXPECT_EQ(corner_pixels(f), 100) << "frame " << f << " kept";
    EXPECT_TRUE(logged_starting("crop retrack: frame 15 of layer 1 not published; replayed when the chunk ends"));
    // Frame 11 was found again; 13 and 16 were lost.
    EXPECT_EQ(*world.session._track_lost_frames.get(1), (std::set<std::int64_t>{START + 13, START + 16, START + 19}));

    EXPECT_EQ(tracker.ops(), (std::vector<std::string>{"start_video_session", "add_prompt", "propagate",
                                                        "close_video_session"}));
    const Json start = tracker.params_of("start_video_session");
    EXPECT_EQ(tsy::testing::keys_of(start),
              (std::vector<std::string>{"offload_video_to_cpu", "frame_range", "trim_past_non_cond_mem", "crop_windows",
                                        "crop_plate", "crop_input", "frame_margin", "subset_root"}));
    EXPECT_EQ(start["frame_range"], Json::array({10, 17}));
    EXPECT_EQ(start["trim_past_non_cond_mem"], false);
    // Both ends belong to the chunk, so frames 10 to 17 need 8 windows.
    EXPECT_EQ(start["crop_windows"].size(), 8u);
    const Json prompt = tracker.params_of("add_prompt");
    EXPECT_EQ(prompt["frame_index"], 12);
    // The prompt is the pass-1 mask of the layer on the seed frame, which is one more reason why
    // that frame's file must not be replaced while the chunk runs.
    EXPECT_EQ(prompt["mask_path"], mask_publish::layer_frame_path(masks, 1, 12, START).string());
    const Json propagate = tracker.params_of("propagate");
    EXPECT_EQ(propagate["start_frame_index"], 12);
    EXPECT_EQ(propagate["refine_cond_frames"], false);
    EXPECT_EQ(propagate["run_id"], "ab12cd34");
    EXPECT_FALSE(propagate.contains("direction"));
    EXPECT_FALSE(fs::exists(inflight / "crop")) << "the scratch and what it held are gone";
}

TEST_F(CropChunk, ASeedOnTheFirstFrameWidensTheWindowsAndTrimsTheMemory) {
    std::vector<std::optional<double>> rates;
    masktrack::detail::ScopedCropPlanners watching(
        {.plan_crop_windows = [&](const auto& boxes, std::int64_t count, int w, int h, const auto& opts) {
            // Notes the size rate the service asks for and then plans as usual, so both sessions
            // still get real windows.
            rates.push_back(opts.size_rate);
            return two_pass_track::plan_crop_windows(boxes, count, w, h, opts);
        }});
    // First a chunk seeded on its own first frame, then the same chunk seeded inside at 13. The
    // script is empty, so no mask changes between the two runs.
    service._retrack_one_crop_chunk(chunk(10, 17, 10));
    service._retrack_one_crop_chunk(chunk(10, 17, 13));
    ASSERT_EQ(rates.size(), 2u);
    // Only the chunk seeded at its start passes a size rate; the other leaves it unset. The trim
    // flag follows the same split, true and then false.
    EXPECT_EQ(rates[0], two_pass_track::CROP_WINDOW_SIZE_RATE);
    EXPECT_EQ(rates[1], std::nullopt);
    std::vector<Json> trims;
    for (const auto& [op, params] : tracker.requests)
        if (op == "start_video_session") trims.push_back(params["trim_past_non_cond_mem"]);
    EXPECT_EQ(trims, (std::vector<Json>{true, false}));
}

TEST_F(CropChunk, AMissingSeedMaskOrNoWindowOpensNothing) {
    // The pass-1 masks begin at frame 8, so the seed on frame 4 has none, although frames 8 and 9
    // of the chunk do.
    EXPECT_EQ(service._retrack_one_crop_chunk(chunk(2, 9, 4)), 0);  // no pass-1 mask on frame 4
    EXPECT_TRUE(logged_starting("SAM3 crop retrack: no pass-1 mask for layer 1 frame 4"));
    auto o = chunk(10, 17, 12);
    o.pixel_boxes.clear();  // nothing to plan a window from
    EXPECT_EQ(service._retrack_one_crop_chunk(o), 0);
    // Covers both calls: each must give up before it opens a session, so there is nothing to close
    // either.
    EXPECT_TRUE(tracker.requests.empty());
    EXPECT_FALSE(fs::exists(inflight / "crop"));
}

TEST_F(CropChunk, ACancellationDuringThePropagationClosesTheSessionAndRemovesTheScratch) {
    tracker.script = {{record(11)}, {record(13)}};
    std::atomic<int> asked{0};
    // The counter is raised before it is compared, so the very first question already gets a yes.
    ctx.cancel_source = [&] { return ++asked > 0; };
    // The scripted tracker asks nobody; a callback asking stands in for the client's checks.
    ctx.on_frame_mask = [&](std::int64_t, std::int64_t, const std::string&) { ctx.check_cancel(); };
    // The error has to pass out through the tracker's propagate call, and the session must still
    // be closed behind it.
    EXPECT_THROW(service._retrack_one_crop_chunk(chunk(10, 17, 12)), JobCancelledError);
    EXPECT_EQ(tracker.ops().back(), "close_video_session");
    EXPECT_FALSE(fs::exists(inflight / "crop"));
    // The callback runs after frame 11 was published and stops the run there, so that mask stays
    // replaced. This also holds the service to not asking about cancellation any earlier in the
    // chunk.
    EXPECT_EQ(corner_pixels(11), 0) << "what was published before the stop stays";
}

}  // namespace crop_retrack_test
