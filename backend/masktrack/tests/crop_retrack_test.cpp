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
#include "engines/segmentation/model_folder.h"

namespace crop_retrack_test {

namespace fs = std::filesystem;
using namespace tsy;
using tsy::testing::TempDir;

constexpr std::int64_t START = 1001;
const cv::Size kPlate(160, 120);

void write_png(const fs::path& path, const cv::Mat& image) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(cv::imwrite(path.string(), image)) << path;
}

cv::Mat read_mask(const fs::path& p) {
    const cv::Mat m = cv::imread(p.string(), cv::IMREAD_GRAYSCALE);
    return m.empty() ? cv::Mat::zeros(kPlate, CV_8U) : cv::Mat(m > 127);
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const double both = cv::countNonZero(a & b);
    const double any = cv::countNonZero(a | b);
    return any == 0 ? 0.0 : both / any;
}

TEST(CropRetrackMeasures, ThePlateSizeIsTheFirstFramesSize) {
    TempDir tmp("tsy-crop-plate");
    const fs::path frames = tmp / "frames";
    EXPECT_FALSE(masktrack::_plate_size_of(frames)) << "no folder";
    fs::create_directories(frames);
    write_png(frames / "notes.png", cv::Mat::zeros(4, 4, CV_8U));  // not a frame of the sequence
    write_png(frames / names::seq_name(frames, 1001, "jpg"), cv::Mat::zeros(4, 4, CV_8U));
    EXPECT_FALSE(masktrack::_plate_size_of(frames)) << "no PNG frame";
    write_png(frames / names::seq_name(frames, 1002, "png"), cv::Mat::zeros(1080, 1920, CV_8UC3));
    write_png(frames / names::seq_name(frames, 1003, "png"), cv::Mat::zeros(10, 20, CV_8UC3));
    EXPECT_EQ(masktrack::_plate_size_of(frames), (std::pair<int, int>{1920, 1080}));
    tsy::testing::write_file(frames / names::seq_name(frames, 1000, "png"), "not a picture");
    EXPECT_FALSE(masktrack::_plate_size_of(frames)) << "the first frame does not decode";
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
    const auto boxes = masktrack::_boxes_from_layer_masks(masks, 3, START, 4, 8);
    ASSERT_EQ(boxes.size(), 1u);
    const auto& b = boxes.at(5);
    EXPECT_DOUBLE_EQ(b[0], 0.1);
    EXPECT_DOUBLE_EQ(b[1], 0.0);
    EXPECT_DOUBLE_EQ(b[2], 0.2);
    EXPECT_DOUBLE_EQ(b[3], 0.2);
}

// The real client, with the requests that matter here counted.
class CountingTracker : public clients::SAM3Tracker {
public:
    explicit CountingTracker(std::shared_ptr<clients::SAM3Tracker> inner) : inner_(std::move(inner)) {}
    std::size_t count(const std::string& op) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(op);
        return it == counts_.end() ? 0 : it->second;
    }
    std::vector<Json> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

    std::string type_name() const override { return inner_->type_name(); }
    void cancel() override { inner_->cancel(); }
    Json warmup(bool preheat) override { return inner_->warmup(preheat); }
    void shutdown() override { inner_->shutdown(); }
    Json segment_frame_interactive(const Json& params, const clients::TrackerCallbacks& cb) override {
        return inner_->segment_frame_interactive(params, cb);
    }
    Json edit_frame_mask(const Json& params) override { return inner_->edit_frame_mask(params); }
    Json reclaim_vram() override { return inner_->reclaim_vram(); }
    Json start_video_session(const fs::path& frames, const Json& params, const clients::TrackerCallbacks& cb) override {
        {
            std::lock_guard lock(mutex_);
            starts_.push_back(params);
        }
        note("start_video_session");
        return inner_->start_video_session(frames, params, cb);
    }
    Json add_prompt(const Json& params) override { return inner_->add_prompt(params); }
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
    void release_frames() override { inner_->release_frames(); }

private:
    void note(const std::string& op) {
        std::lock_guard lock(mutex_);
        ++counts_[op];
    }
    std::shared_ptr<clients::SAM3Tracker> inner_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
    std::vector<Json> starts_;
};

// A red disc on a grey plate, small on every frame (radius 7 against a short side of 120)
// unless a frame lists a larger radius. The pass-1 masks are crude: the disc's square box.
class CropRetrackRoad : public ::testing::Test {
protected:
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
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.on_track_window = [this](const progress::TrackWindowMark& m) { windows.push_back(m); };
        ctx.on_track_plan = [this](const progress::TrackPlanMark& m) { plans.push_back(m); };
        const fs::path checkpoint = segmentation::write_model_folder(tmp / "models");
        tracker = std::make_shared<CountingTracker>([&] {
            clients::SAM3ClientOptions o;
            o.program = fs::path(TSY_MASKSERVER);
            o.checkpoint_dir = checkpoint.parent_path();
            o.extra_env = std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}};
            o.tuning.stop_grace_sec = 0.2;
            return std::make_shared<clients::SAM3Client>(std::move(o));
        }());
    }
    void TearDown() override { tracker->shutdown(); }

    cv::Point centre(int f) const { return {40 + 3 * f, 60}; }
    int radius(int f) const { return radius_at.count(f) ? radius_at.at(f) : 7; }
    cv::Mat truth(int f) const {
        cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
        cv::circle(m, centre(f), radius(f), 255, cv::FILLED);
        return m;
    }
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
            write_png(mask_publish::raw_member_path(masks, obj_id, f, START), crude(f));
            ASSERT_TRUE(mask_publish::publish_layer_mask_frame(masks, layer_id, {obj_id}, f, START));
        }
    }

    fs::path layer_frame(std::int64_t layer_id, int f) const {
        return mask_publish::layer_frame_path(masks, layer_id, f, START);
    }

    masktrack::RetrackSmallCropOptions options(int n) {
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
    world.text_key(1, 3, "red");
    world.add_layer(2, "Pair", {5, 6});  // two instances: one window cannot serve both
    write_clip(n, 1, 1);
    auto bar = ctx.bar(100);
    bar->section(40);

    auto o = options(n);
    o.track_bar = bar.get();
    const std::int64_t rewritten = service._retrack_small_crop_chunks(o);

    EXPECT_EQ(rewritten, n - 1) << "every frame but the seed";
    EXPECT_TRUE(logged("SAM3 crop retrack: skip layer 2, 2 objects share one window"));
    ASSERT_EQ(tracker->starts().size(), 1u);
    const Json start = tracker->starts()[0];
    EXPECT_EQ(start["frame_range"], Json::array({0, n - 1}));
    EXPECT_EQ(start["crop_windows"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(start["crop_plate"], Json::array({kPlate.width, kPlate.height}));
    EXPECT_EQ(start["trim_past_non_cond_mem"], false) << "seeded on its keyframe, inside the chunk";
    for (int f = 0; f < n; ++f) {
        const cv::Mat now = read_mask(layer_frame(1, f));
        if (f == 3) {
            EXPECT_EQ(cv::countNonZero(now != (crude(f) > 0)), 0) << "the seed keeps its mask";
            continue;
        }
        EXPECT_GE(iou(now, truth(f)), 0.75) << "frame " << f;
        EXPECT_GT(iou(now, truth(f)), iou(crude(f), truth(f))) << "frame " << f << " was rewritten";
    }
    EXPECT_FALSE(fs::exists(inflight / "crop")) << "the scratch folder is gone";
    EXPECT_TRUE(fs::exists(masks / "layer_1" / track_record::RECORD_FILE));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), progress_texts::shown(progress_texts::FOLLOWING_CLOSER)),
              statuses.end());
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans.front(), (progress::TrackPlanMark{1, {{0, n - 1}}}));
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
    EXPECT_EQ(tracker->count("release_plate_store"), 1u);
    EXPECT_EQ(windows.back(), (progress::TrackWindowMark{-1, -1, -1}));
    for (int f = 0; f < n; ++f) EXPECT_EQ(iou(read_mask(layer_frame(1, f)), crude(f) > 0), 1.0) << "frame " << f;
}

TEST_F(CropRetrackRoad, ACancellationBeforeTheSecondChunkKeepsTheFirstChunksMasks) {
    constexpr int n = 20;
    for (int f = 9; f <= 10; ++f) radius_at[f] = 18;  // too large here: two stretches, 0-8 and 11-19
    world.add_layer(1, "Hero");
    write_clip(n, 1, 1);
    std::atomic<bool> stop{false};
    ctx.cancel_source = [&] { return stop.load(); };
    ctx.on_track_window = [&](const progress::TrackWindowMark& m) {
        windows.push_back(m);
        if (m.layer == 1 && m.first == -1) stop = true;  // the first chunk was cleared from the display
    };
    EXPECT_THROW(service._retrack_small_crop_chunks(options(n)), JobCancelledError);

    EXPECT_EQ(tracker->count("propagate"), 1u);
    EXPECT_EQ(tracker->count("close_video_session"), 1u);
    for (int f = 1; f <= 8; ++f) EXPECT_GT(iou(read_mask(layer_frame(1, f)), truth(f)), iou(crude(f), truth(f))) << f;
    for (int f = 11; f < n; ++f) EXPECT_EQ(iou(read_mask(layer_frame(1, f)), crude(f) > 0), 1.0) << f;
    EXPECT_EQ(windows.back(), (progress::TrackWindowMark{-1, -1, -1}));
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans.front().stretches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 8}, {11, 19}}));
    EXPECT_EQ(plans.back(), (progress::TrackPlanMark{-1, {}}));
    EXPECT_EQ(tracker->count("release_plate_store"), 1u);
}

}  // namespace crop_retrack_test
