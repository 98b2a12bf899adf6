// The per-object MEMatte run through the real matting host with the CPU MEMatte engine, on
// a synthetic clip of three tracked layers: one layer whose every mask is empty, one with
// trimap marks on two frames. The run, a continue right after it, and a cancel while the
// host works.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/tests/host/host_fixture.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json_state.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/alphaflow/result_age.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"
#include "backend/shotdirs/tree.h"
#include "engines/mematte/model_folder.h"

namespace per_object_host_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
namespace sm = tsy::shotmemo;
namespace tm = tsy::trimap_marks;
using tsy::Json;
using tsy::logging::LogCapture;

constexpr int ROWS = 64, COLS = 80, FRAMES = 5, FIRST = 1001;

// Frame i of object k: a soft-edged disc moving right over the plate.
cv::Mat truth(int k, int i) {
    return host_fixture::disc(ROWS, COLS, (k == 0 ? 24.0 : 52.0) + 2 * i, k == 0 ? 24.0 : 40.0, 12.0, 4.0);
}

cv::Mat picture(int i) {
    const cv::Mat a = truth(0, i), b = truth(1, i);
    cv::Mat out(ROWS, COLS, CV_8UC3);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const float fa = a.at<float>(y, x), fb = b.at<float>(y, x);
            const cv::Vec3f bg(60.0f, 170.0f + (x % 5), 210.0f), fg1(200.0f, 80.0f, 40.0f + (y % 5)),
                fg2(30.0f, 60.0f + (x % 3), 230.0f);
            cv::Vec3f c = fg1 * fa + bg * (1.0f - fa);
            c = fg2 * fb + c * (1.0f - fb);
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(c);
        }
    return out;
}

using host_fixture::read_alpha;

// The real client, counting run requests; `on_frame` sees every progress event of a run.
class Counting : public host_fixture::PassThrough {
public:
    using PassThrough::PassThrough;
    std::atomic<int> runs{0};
    std::function<void(std::int64_t)> on_frame{};
    Json run(const Json& r, const std::optional<Json>& a, const cl::RunCallbacks& c) override {
        ++runs;
        cl::RunCallbacks mine = c;
        mine.on_progress = [this, c](std::int64_t done, std::int64_t total, const std::string& message) {
            if (c.on_progress) c.on_progress(done, total, message);
            if (on_frame) on_frame(done);
        };
        return inner_->run(r, a, mine);
    }
};

bool has_line(const LogCapture& capture, const std::string& line) {
    for (const auto& m : capture.messages())
        if (m == line) return true;
    return false;
}

std::vector<std::string> run_folders(const fs::path& tmp) { return host_fixture::names_starting(tmp, "tessaly_run_"); }

class PerObject : public host_fixture::HostTest<Counting> {
protected:
    tsy::promptbench::Promptbench session;
    tsy::promptbench::LayerPtr hero = session.create_layer("Hero");
    tsy::promptbench::LayerPtr ghost = session.create_layer("Ghost");
    tsy::promptbench::LayerPtr prop = session.create_layer("Prop");

    PerObject()
        : HostTest({.tmp_prefix = "per-object-host", .clip_name = "shot_030", .own_tmpdir = true, .keep_messages = true}) {}

    void SetUp() override {
        HostTest::SetUp();
        hero->name = "Hero";
        ghost->name = "Ghost";
        prop->name = "Prop";
        tsy::mematte::write_model_folder(tmp / "models");
        fs::create_directories(frames());
        for (int i = 0; i < FRAMES; ++i)
            cv::imwrite((frames() / host_fixture::disk_name("plate", i)).string(), picture(i));
        track(*hero, 0);
        track(*ghost, -1);
        track(*prop, 1);
        // The operator painted foreground into the prop's centre on its first two frames.
        for (int f = 0; f < 2; ++f)
            session.add_trimap_mark(prop->object_id, f,
                                    tm::TrimapMark{.kind = std::string(tm::KIND_FOREGROUND),
                                                   .points = {{(52.0 + 2 * f) / COLS, 40.0 / ROWS}},
                                                   .radius = 0.05});
        describe_clip();
    }

    // Tracked masks of `layer`, of object `k` (every mask empty for -1).
    void track(const tsy::promptbench::Layer& layer, int k) {
        const fs::path dir = tsy::layer_masks::sam_layer_mask_dir(root, layer.object_id);
        fs::create_directories(dir);
        tsy::layer_artifacts::stamp_artifact_identity(dir, tsy::promptbench::artifact_owner(layer), "sam");
        for (int i = 0; i < FRAMES; ++i) {
            const cv::Mat mask = k < 0 ? cv::Mat::zeros(ROWS, COLS, CV_8UC1) : cv::Mat(truth(k, i) > 0.5);
            cv::imwrite((dir / tsy::names::seq_name(dir, FIRST + i, "png")).string(), mask);
        }
    }
    fs::path alpha(const tsy::promptbench::Layer& layer) const {
        return root / tsy::shotdirs::alpha_layer_subdir("mematte", layer.object_id);
    }
    af::PerObjectMematteRunOptions options() {
        af::PerObjectMematteRunOptions o;
        o.ctx = &ctx;
        o.trimap_erode_px = 4;
        o.trimap_dilate_px = 4;
        return o;
    }
};

TEST_F(PerObject, ThreeLayersMakeTheirMattesAndAContinueFindsNothingLeft) {
    LogCapture capture;
    EXPECT_EQ(service.run_per_object_mematte(clip, &session, options()), 2);

    EXPECT_TRUE(has_line(capture, "Object 2 (Ghost): all masks empty, skipping"));
    for (int k = 0; k < 2; ++k) {
        const auto& layer = k == 0 ? *hero : *prop;
        for (int i = 0; i < FRAMES; ++i) {
            const fs::path f = alpha(layer) / tsy::names::seq_name(alpha(layer), FIRST + i, "png");
            const cv::Mat a = read_alpha(f);
            ASSERT_FALSE(a.empty()) << f;
            EXPECT_LT(cv::sum(cv::abs(a - truth(k, i)))[0] / (ROWS * COLS), 0.03) << f;
        }
    }
    // The marked frames keep the trimap their result was made from.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(tm::kept_trimap_path(alpha(*prop), FIRST + i)) << i;
    const auto recorded = tsy::run_settings::read(alpha(*hero), "mematte");
    ASSERT_TRUE(recorded);
    EXPECT_EQ((*recorded)["trimap_erode_px"], 4);
    EXPECT_EQ((*recorded)["model_variant"], options().model_variant);
    EXPECT_FALSE(tsy::run_settings::progress(alpha(*hero), "mematte")) << "a finished run leaves no progress record";
    EXPECT_TRUE(tsy::run_settings::read(alpha(*prop), "mematte"));
    EXPECT_TRUE(run_folders(tmp / "tmp").empty()) << "the marks folder is gone";
    ASSERT_TRUE(clip.mematte_asset);
    EXPECT_EQ(fs::path(clip.mematte_asset->path), alpha(*hero));
    EXPECT_EQ(clip.mematte_asset->asset_type, sm::ASSET_SEQUENCE);
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
    // The layer whose every mask is empty is named: the run made mattes for the others.
    EXPECT_EQ(warnings, std::vector<std::string>{"MEMatte: no matte for 'Ghost' (layer 2): every mask is empty. "
                                                 "Track them with a prompt that finds the object, then run again."});

    // A continue right after: nothing to run, nothing on the clip changes.
    const int runs = client->runs;
    clip.mematte_asset = sm::ClipAsset("elsewhere", sm::ASSET_SEQUENCE);
    clip.state = sm::Shotmemo::MASKED;
    statuses.clear();
    LogCapture again;
    EXPECT_EQ(service.run_per_object_mematte(clip, &session, options()), 0);
    EXPECT_EQ(client->runs, runs) << "no run request";
    EXPECT_TRUE(has_line(again, "Object 1 (Hero): already covered, skipping"));
    EXPECT_TRUE(has_line(again, "Object 3 (Prop): already covered, skipping"));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), tsy::progress_texts::nothing_to_continue(tsy::run_mode::REDO_MATTE_HINT));
    EXPECT_EQ(clip.mematte_asset->path, "elsewhere");
    EXPECT_EQ(clip.state, sm::Shotmemo::MASKED);
}

// A run asked for layers it makes no matte for fails naming them, and so does a selection
// naming a layer the session does not have; the host is asked for nothing.
TEST_F(PerObject, ARunThatMadeNoMatteForItsLayersFailsNamingThem) {
    struct Case {
        const char* name;
        Json selection;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"the layer whose every mask is empty", Json::array({ghost->object_id}),
         "MEMatte: nothing to matte in the layers asked for: 'Ghost' (layer 2): every mask is empty. Track them "
         "with a prompt that finds the object, then run again."},
        {"a layer the session does not have", Json::array({hero->object_id, 99}),
         "Layer 99 not found in the session."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.selected_layer_ids = c.selection;
        try {
            service.run_per_object_mematte(clip, &session, o);
            ADD_FAILURE() << "the run completed";
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
        EXPECT_EQ(client->runs, 0);
        EXPECT_FALSE(clip.mematte_asset);
    }
}

// A frame without a crop window is matted on the whole plate: an object so large that its
// window would be the plate, and any object with crops switched off.
TEST_F(PerObject, AFrameWithoutACropWindowIsMattedOnTheWholePlate) {
    struct Case {
        const char* name;
        bool fills_the_frame;               // the hero is a disc over most of the plate
        std::optional<std::string> crop;    // TESSALY_LAYER_CROP
    };
    const std::vector<Case> cases = {
        {"crops off", false, "0"},
        {"an object that fills the frame", true, std::nullopt},
    };
    // The large hero: a disc of radius 36 round the plate's centre, drifting a pixel a frame.
    auto large = [](int i) { return host_fixture::disc(ROWS, COLS, 38.0 + i, 32.0, 36.0, 4.0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::ScopedEnv crop("TESSALY_LAYER_CROP", c.crop);
        auto hero_truth = [&](int i) { return c.fills_the_frame ? large(i) : truth(0, i); };
        if (c.fills_the_frame) {
            const fs::path dir = tsy::layer_masks::sam_layer_mask_dir(root, hero->object_id);
            for (int i = 0; i < FRAMES; ++i) {
                cv::imwrite((frames() / host_fixture::disk_name("plate", i)).string(),
                            host_fixture::picture(large(i)));
                cv::imwrite((dir / tsy::names::seq_name(dir, FIRST + i, "png")).string(), cv::Mat(large(i) > 0.5));
            }
        }
        auto o = options();
        o.matte_mode = "regenerate";
        o.selected_layer_ids = Json::array({hero->object_id});
        EXPECT_EQ(service.run_per_object_mematte(clip, &session, o), 1);
        for (int i = 0; i < FRAMES; ++i) {
            const fs::path f = alpha(*hero) / tsy::names::seq_name(alpha(*hero), FIRST + i, "png");
            const cv::Mat a = read_alpha(f);
            ASSERT_EQ(a.size(), cv::Size(COLS, ROWS)) << f;
            EXPECT_LT(cv::sum(cv::abs(a - hero_truth(i)))[0] / (ROWS * COLS), 0.03) << f;
        }
    }
}

TEST_F(PerObject, ACancelWhileTheHostWorksCountsTheWrittenFramesAndCleansUp) {
    std::thread stopper;
    std::atomic<bool> asked{false};
    client->on_frame = [&](std::int64_t done) {
        if (done >= 2 && !asked.exchange(true))
            stopper = std::thread([&] {
                ctx.request_cancel();
                client->abort();
            });
    };
    std::vector<tsy::progress::TrackWindowMark> windows;
    ctx.on_track_window = [&](const tsy::progress::TrackWindowMark& m) { windows.push_back(m); };
    EXPECT_THROW(service.run_per_object_mematte(clip, &session, options()), tsy::JobCancelledError);
    if (stopper.joinable()) stopper.join();

    const auto record = tsy::run_settings::progress(alpha(*hero), "mematte");
    ASSERT_TRUE(record);
    // The frames written before the cancel count as done; a frame the stopping host still
    // lands afterwards is not counted, and a continue makes it again.
    const std::size_t on_disk = tsy::result_age::folder_times(alpha(*hero)).size();
    for (const Json& disk : (*record)["done"])
        EXPECT_TRUE(fs::exists(alpha(*hero) / tsy::names::seq_name(alpha(*hero), disk.get<std::int64_t>(), "png")));
    EXPECT_LE((*record)["done"].size(), on_disk);
    EXPECT_EQ((*record)["frames"].size(), static_cast<std::size_t>(FRAMES));
    EXPECT_FALSE(tsy::run_settings::read(alpha(*hero), "mematte")) << "no settings for an unfinished layer";
    EXPECT_TRUE(run_folders(tmp / "tmp").empty());
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.back().first, -1) << "the timeline is cleared";
    EXPECT_FALSE(clip.mematte_asset);
    EXPECT_FALSE(service._flow_ahead);
}

// A host killed while it writes leaves staging files beside the finished frames, under the
// names its image writes give them. The next continue takes none of them for a frame: it
// makes every frame that is missing, and removes what the killed host left.
TEST_F(PerObject, AKilledHostsStagingFilesAreNoFramesAndTheContinueMakesEveryFrame) {
    std::thread stopper;
    std::atomic<bool> asked{false};
    client->on_frame = [&](std::int64_t done) {
        if (done >= 2 && !asked.exchange(true)) stopper = std::thread([&] { client->abort(); });
    };
    EXPECT_ANY_THROW(service.run_per_object_mematte(clip, &session, options()));
    if (stopper.joinable()) stopper.join();
    client->on_frame = nullptr;

    // As the host left the hero's folder: frames 1003 to 1005 still staging, under today's
    // staging name (whose counter the old name put where a frame number is read) and under
    // the one an earlier build gave them, from a host that is gone.
    const fs::path dir = alpha(*hero);
    const auto frame = [&](int disk) { return dir / tsy::names::seq_name(dir, disk, "png"); };
    const cv::Mat half(ROWS, COLS, CV_16UC1, cv::Scalar(30000));
    for (int disk = FIRST + 2; disk < FIRST + FRAMES; ++disk) fs::remove(frame(disk));
    cv::imwrite(tsy::atomic_io::detail::image_staging_name(frame(FIRST + 2), FIRST + 3).string(), half);
    const fs::path old_name = dir / ("layer_1." + std::to_string(FIRST + 4) + ".tmp.999999999-" +
                                     std::to_string(FIRST + 2) + ".png");
    cv::imwrite(old_name.string(), half);
    // Killed before it recorded its progress: the continue has the folder's listing alone.
    fs::remove(tsy::run_settings::record_path(dir));

    EXPECT_EQ(service.run_per_object_mematte(clip, &session, options()), 2);
    for (int i = 0; i < FRAMES; ++i) {
        const cv::Mat a = read_alpha(frame(FIRST + i));
        ASSERT_FALSE(a.empty()) << frame(FIRST + i);
        EXPECT_LT(cv::sum(cv::abs(a - truth(0, i)))[0] / (ROWS * COLS), 0.03) << frame(FIRST + i);
    }
    EXPECT_FALSE(fs::exists(old_name)) << "the gone host's leftover is swept";
}

TEST_F(PerObject, FollowingRWithSmoothingRunsThreeStagesAndANewFollowerFinishesR) {
    // The hero's review set up a strands mix, so the layer has an R to make; its result was
    // published unsmoothed.
    const fs::path vuro = root / "alpha/vuro" / tsy::names::name("layer", hero->object_id);
    fs::create_directories(vuro);
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat a;
        truth(0, i).convertTo(a, CV_8U, 255.0);
        cv::imwrite((vuro / tsy::names::seq_name(vuro, FIRST + i, "png")).string(), a);
    }
    const fs::path review = root / "review" / tsy::names::name("layer", hero->object_id);
    fs::create_directories(review);
    tsy::json_state::write(review / "review.json",
                           Json{{"report", Json{{"target", Json{{"temporal_smoothing", 0}}},
                                                {"mix", Json::array({alpha(*hero).string(), vuro.string(),
                                                                     (review / "r").string()})}}}});
    std::vector<tsy::progress::ProgressReport> reports;
    ctx.on_progress = [&](const tsy::progress::ProgressReport& r) {
        if (r.counted && r.frame_total) reports.push_back(r);  // the run's own bar
    };
    auto o = options();
    o.follow_r = true;
    o.temporal_smoothing = 2;
    EXPECT_EQ(service.run_per_object_mematte(clip, &session, o), 2);

    // Three units a frame: the frames, the smoothing, then R, layer after layer. The bar
    // starts with every layer's mask files (45 units) and drops the empty layer's share
    // at its turn.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().total, 2 * FRAMES * 3);
    EXPECT_EQ(reports.back().current, reports.back().total);
    std::set<std::pair<std::int64_t, std::int64_t>> reached;
    for (const auto& r : reports) reached.emplace(r.current, r.total);
    for (const auto& at : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {5, 45}, {10, 45}, {15, 45}, {20, 30}, {25, 30}, {30, 30}})
        EXPECT_TRUE(reached.count(at)) << at.first << " of " << at.second;

    EXPECT_EQ(tsy::testing::names_in(tsy::temporal_smoothing::smoothed_dir(alpha(*hero))).size(),
              static_cast<std::size_t>(FRAMES))
        << "smoothed copies";
    EXPECT_EQ(tsy::testing::names_in(review / "r").size(), static_cast<std::size_t>(FRAMES)) << "R made";
    EXPECT_FALSE(service._flow_ahead);
}

TEST_F(PerObject, RegeneratingOneFrameAndARecomputeTheMarksLeaveUnchanged) {
    ASSERT_EQ(service.run_per_object_mematte(clip, &session, options()), 2);
    const auto times = [&](const tsy::promptbench::Layer& layer) { return tsy::result_age::folder_times(alpha(layer)); };
    const auto hero_before = times(*hero), prop_before = times(*prop);
    const int runs = client->runs;

    auto o = options();
    o.matte_mode = "regenerate";
    o.regenerate_only = Json::array({2});
    EXPECT_EQ(service.run_per_object_mematte(clip, &session, o), 2);
    EXPECT_EQ(client->runs, runs + 2) << "one request a layer";
    for (const auto& [layer, before] : {std::pair{hero, hero_before}, std::pair{prop, prop_before}}) {
        const auto after = times(*layer);
        ASSERT_EQ(after.size(), before.size());
        for (const auto& [disk, time] : after)
            EXPECT_EQ(time != before.at(disk), disk == FIRST + 2) << layer->name << " " << disk;
    }

    // Keeping the trimap base and replacing only around the marks, on the prop's marked
    // frames: the marks are those their present results were made with, so no frame is sent.
    auto keep = options();
    keep.matte_mode = "regenerate";
    keep.selected_layer_ids = Json::array({prop->object_id});
    keep.regenerate_only = Json::array({0, 1});
    keep.trimap_keep_base = true;
    keep.trimap_local_margin = 0.1;
    statuses.clear();
    LogCapture capture;
    EXPECT_EQ(service.run_per_object_mematte(clip, &session, keep), 0);
    EXPECT_EQ(client->runs, runs + 2);
    bool unchanged = false;
    for (const auto& m : capture.messages())
        unchanged = unchanged || m == "Object 3 (Prop): trimap unchanged on 2 of 2 frame(s); their result stays";
    EXPECT_TRUE(unchanged);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), tsy::tsy_text::tr(tsy::progress_texts::NOTHING_CHANGED));
}

}  // namespace per_object_host_test
