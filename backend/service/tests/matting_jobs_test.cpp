// Matting jobs from end to end: submitted to the service's queue, run as the GPU worker
// runs them through the dispatch, on the real matting host with the CPU engines, over a
// small synthetic clip whose hard masks lie in the layer folders as a track publishes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/clients/matting_client.h"
#include "backend/service/runrouter.h"
#include "backend/service/tests/queued_jobs.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"
#include "backend/shotdirs/tree.h"
#include "backend/workline/workline.h"
#include "engines/mematte/cpu_processor.h"

namespace svc_test {
namespace matting_jobs_test {

namespace cl = tsy::clients;
namespace pb = tsy::promptbench;
namespace sm = tsy::shotmemo;
namespace wl = tsy::workline;
namespace tm = tsy::trimap_marks;
using tsy::Json;
using wl::JobStatus;
using wl::JobType;

constexpr int ROWS = 64, COLS = 96, FIRST = 1001;

// Object k's alpha on frame i: a soft-edged disc; the first moves right, the second stays.
cv::Mat truth(int k, int i) {
    const double cx = k == 0 ? 26.0 + i : 70.0, cy = k == 0 ? 28.0 : 38.0, r = k == 0 ? 13.0 : 10.0;
    cv::Mat a(ROWS, COLS, CV_32F);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x)
            a.at<float>(y, x) = static_cast<float>(std::clamp((r - std::hypot(x - cx, y - cy)) / 4.0 + 0.5, 0.0, 1.0));
    return a;
}

cv::Mat plate(int i) {
    const cv::Mat a = truth(0, i), b = truth(1, i);
    cv::Mat out(ROWS, COLS, CV_8UC3);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const float fa = a.at<float>(y, x), fb = b.at<float>(y, x);
            const cv::Vec3f bg(60.0f, 170.0f + (x % 5), 210.0f), one(200.0f, 80.0f, 40.0f + (y % 5)),
                two(30.0f, 60.0f + (x % 3), 230.0f);
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(two * fb + (one * fa + bg * (1.0f - fa)) * (1.0f - fb));
        }
    return out;
}

// Frame positions in `folder`, from the disk numbers of its PNG files.
std::vector<int> positions_in(const fs::path& folder) {
    std::vector<int> out;
    for (const std::string& name : tsy::testing::names_in(folder))
        if (name.ends_with(".png"))
            if (const auto disk = tsy::frame_naming::parse_disk_number(name))
                out.push_back(static_cast<int>(*disk) - FIRST);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) out.push_back(i);
    return out;
}

double mean_alpha(const fs::path& file) {
    const cv::Mat raw = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    if (raw.empty()) return -1.0;
    return cv::mean(raw)[0] / (raw.depth() == CV_16U ? 65535.0 : 255.0);
}

class QueuedMatting : public ::testing::Test {
protected:
    TempDir tmp{"matting-jobs"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};
    fs::path models = tmp / "models";
    fs::path root = tmp / "shot_040";
    sm::ClipEntry clip;
    pb::Promptbench session;
    pb::LayerPtr hero, ball;
    std::shared_ptr<cl::MattingClient> client;
    tsy::service::RuzevuzidService service;
    std::shared_ptr<wl::GPUWorkline> queue = service.workline();
    // Seen by each job's context while it runs.
    std::function<void(const wl::JobPtr&, const tsy::progress::RunFrameMark&)> on_run_frame;
    std::function<void(const tsy::progress::TrackWindowMark&)> on_track_window;
    std::string error;

    void SetUp() override {
        tsy::startup::init_process();
        fs::create_directories(tmp / "tmp");
        const auto made = tsy::subprocess::run({.argv = {TSY_SETUP_MODELS, models.string()}});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        hero = session.create_layer("Hero");
        ball = session.create_layer("Ball");
        cl::MattingClientOptions o;
        o.root = tmp.path();
        o.program = fs::path(TSY_ALPHAHOST);
        o.extra_env = std::map<std::string, std::string>{{"TESSALY_MODELS_PATH", models.string()}};
        client = std::make_shared<cl::MattingClient>(o);
        service.set_client_factories({.matting_service = [c = client] { return c; }, .matting_service_runs_on_cpu = true});
    }
    void TearDown() override {
        if (client) client->shutdown();
    }

    // The clip's plates and both layers' tracked masks on every frame.
    void make_clip(int frames) {
        const fs::path plates = root / "source/plate_1/frames";
        fs::create_directories(plates);
        for (int i = 0; i < frames; ++i)
            cv::imwrite((plates / ("plate." + std::to_string(FIRST + i) + ".png")).string(), plate(i));
        for (int k = 0; k < 2; ++k) {
            const pb::Layer& layer = k == 0 ? *hero : *ball;
            const fs::path dir = tsy::layer_masks::sam_layer_mask_dir(root, layer.object_id);
            fs::create_directories(dir);
            tsy::layer_artifacts::stamp_artifact_identity(dir, pb::artifact_owner(layer), "sam");
            for (int i = 0; i < frames; ++i)
                cv::imwrite((dir / tsy::names::seq_name(dir, FIRST + i, "png")).string(), cv::Mat(truth(k, i) > 0.5));
        }
        clip.name = "shot_040";
        clip.root_path = root.string();
        clip.state = sm::Shotmemo::MASKED;
        clip.start_frame = FIRST;
        clip.input_asset = sm::ClipAsset(plates.string(), sm::ASSET_SEQUENCE);
    }

    // Submits one job and runs it as the application's GPU worker does, to its one ending.
    wl::JobPtr run_job(JobType kind, const Json& params) {
        const wl::JobPtr job = wl::GPUJob::make(kind, clip.name, {.params = params});
        EXPECT_TRUE(queue->submit(job)) << job->error_message().value_or("");
        EXPECT_EQ(queue->next_job(), job);
        EXPECT_TRUE(queue->start_job(job));
        tsy::progress::ProgressContext ctx({.clip_name = clip.name, .pipeline_name = std::string(wl::value(kind))});
        ctx.cancel_source = [job] { return job->is_cancelled(); };
        ctx.on_run_frame = [this, job](const tsy::progress::RunFrameMark& m) {
            if (on_run_frame) on_run_frame(job, m);
        };
        ctx.on_track_window = [this](const tsy::progress::TrackWindowMark& m) {
            if (on_track_window) on_track_window(m);
        };
        tsy::service::JobParams p{.values = job->params};
        error = svc_test::dispatch_and_settle(*queue, job, service, clip, &session, p, ctx);
        return job;
    }

    fs::path mematte(const pb::Layer& layer) const {
        return root / tsy::shotdirs::alpha_layer_subdir("mematte", layer.object_id);
    }
    fs::path vuro_vared(const pb::Layer& layer) const {
        return root / tsy::shotdirs::alpha_layer_subdir("vuro_vared", layer.object_id);
    }
    Json mematte_job(Json more = Json::object()) const {
        Json params = {{"per_object", true},
                       {"selected_layer_ids", {hero->object_id, ball->object_id}},
                       {"trimap_erode_px", 4},
                       {"trimap_dilate_px", 4}};
        for (const auto& [k, v] : more.items()) params[k] = v;
        return params;
    }
    Json vuro_vared_job(Json more = Json::object()) const {
        Json params = {{"per_object", true}, {"selected_layer_ids", {hero->object_id}}, {"_overlap", 4}};
        for (const auto& [k, v] : more.items()) params[k] = v;
        return params;
    }
};

TEST_F(QueuedMatting, APerObjectMematteJobMakesEachLayersMattesAndTheClipsAsset) {
    make_clip(6);
    const wl::JobPtr job = run_job(JobType::MEMATTE_ALPHA, mematte_job());
    ASSERT_EQ(job->status(), JobStatus::COMPLETED) << error;
    for (int k = 0; k < 2; ++k) {
        const pb::Layer& layer = k == 0 ? *hero : *ball;
        EXPECT_EQ(positions_in(mematte(layer)), range(0, 5)) << layer.name;
        for (int i : {0, 5}) {
            const fs::path f = mematte(layer) / tsy::names::seq_name(mematte(layer), FIRST + i, "png");
            EXPECT_NEAR(mean_alpha(f), cv::mean(truth(k, i))[0], 0.02) << f;
        }
    }
    ASSERT_TRUE(clip.mematte_asset);
    EXPECT_EQ(fs::path(clip.mematte_asset->path), mematte(*hero));
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
    EXPECT_EQ(service.inference_depth(), 0);
}

TEST_F(QueuedMatting, AVuroVaredJobMakesTheLayersMattesWithACompleteMarker) {
    make_clip(8);
    const wl::JobPtr job = run_job(JobType::VURO_VARED_ALPHA, vuro_vared_job());
    ASSERT_EQ(job->status(), JobStatus::COMPLETED) << error;
    EXPECT_EQ(positions_in(vuro_vared(*hero)), range(0, 7));
    const auto marker = tsy::alphaflow::_vuro_vared_read_marker(vuro_vared(*hero));
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->contains("state")) << *marker;
    EXPECT_EQ((*marker)["coverage"], Json::array({0, 7}));
    EXPECT_EQ((*marker)["frames_written"], 8);
    EXPECT_FALSE(fs::exists(vuro_vared(*ball))) << "only the selected layer";
    ASSERT_TRUE(clip.vuro_vared_asset);
    EXPECT_EQ(fs::path(clip.vuro_vared_asset->path), vuro_vared(*hero));
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
}

// A width that would grow a kernel past the plate is refused, naming the setting, before
// any frame is matted.
TEST_F(QueuedMatting, AMaskWidthPastThePlateIsRefusedNamingTheSetting) {
    make_clip(4);
    struct Case {
        JobType kind;
        Json params;
        const char* setting;
    };
    const Case cases[] = {
        {JobType::VURO_VARED_ALPHA, vuro_vared_job({{"r_dilate", 100000}}), "r_dilate"},
        {JobType::VURO_VARED_ALPHA, vuro_vared_job({{"r_erode", 100000}}), "r_erode"},
        {JobType::MEMATTE_ALPHA, mematte_job({{"trimap_dilate_px", 100000}}), "trimap_dilate_px"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const wl::JobPtr job = run_job(c.kind, c.params);
        EXPECT_EQ(job->status(), JobStatus::FAILED);
        const std::string message = job->error_message().value_or("");
        EXPECT_NE(message.find(std::string(c.setting) + " 100000"), std::string::npos) << message;
        EXPECT_NE(message.find("shot_040"), std::string::npos) << message;
        EXPECT_TRUE(positions_in(vuro_vared(*hero)).empty());
        EXPECT_TRUE(positions_in(mematte(*hero)).empty());
    }
}

// A regenerate over the whole clip keeps, when cancelled, what it wrote: the frames the host
// reported stay with the in-progress marker that lists them, so a continue goes on from
// there. The cancel comes the way the operator's does: through the queue, which the run
// sees through the job's context, and the engine's child ended under the running hole.
TEST_F(QueuedMatting, AVuroVaredJobCancelledInAHoleEndsCancelledKeepingItsFramesAndMarker) {
    // Three windows of the engine: a cancel on the first window's report leaves two more to
    // go, so it lands mid-hole however fast the engine is.
    make_clip(60);
    bool asked = false;
    on_run_frame = [&](const wl::JobPtr& job, const tsy::progress::RunFrameMark& m) {
        if (!m.fills || asked) return;
        asked = true;
        queue->cancel_job(job);
        service.abort_active_engine(JobType::VURO_VARED_ALPHA);
    };
    const std::string rel = tsy::shotdirs::alpha_layer_subdir("vuro_vared", hero->object_id);
    const wl::JobPtr job = run_job(JobType::VURO_VARED_ALPHA,
                                   vuro_vared_job({{"matte_mode", "regenerate"}, {"_matte_regenerate_rels", {rel}}}));
    ASSERT_TRUE(asked) << error;
    EXPECT_EQ(job->status(), JobStatus::CANCELLED) << error;

    const auto marker = tsy::alphaflow::_vuro_vared_read_marker(vuro_vared(*hero));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["state"], std::string(tsy::alphaflow::detail::VURO_VARED_IN_PROGRESS));
    std::vector<int> done;
    for (const Json& d : (*marker)["done"]) done.push_back(static_cast<int>(d.get<std::int64_t>()) - FIRST);
    ASSERT_FALSE(done.empty());
    EXPECT_LT(done.size(), 60u) << "the cancel came in the middle of the hole";
    const std::vector<int> kept = positions_in(vuro_vared(*hero));
    for (int d : done) EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), d)) << "frame " << d;
    EXPECT_EQ(journal_count(root), 0u) << "the regenerate's snapshot is settled";
    EXPECT_FALSE(clip.vuro_vared_asset);
}

// A regenerating MEMatte run that fails on its second layer, after the first was made,
// kept its trimaps and hand areas, was smoothed and recorded its settings: the rollback
// gives every layer's folder and everything beside it back as it was.
TEST_F(QueuedMatting, AFailedMematteRegenerateGivesTheLayersAndTheirViewFoldersBackByteForByte) {
    make_clip(6);
    const auto mark = [](std::string_view kind, double x, double y) {
        return tm::TrimapMark{.kind = std::string(kind), .points = {{x / COLS, y / ROWS}}, .radius = 0.06};
    };
    // Background painted by hand on the hero's first two frames, foreground on its third.
    for (int f : {0, 1}) session.add_trimap_mark(hero->object_id, f, mark(tm::KIND_BACKGROUND, 80.0, 10.0));
    session.add_trimap_mark(hero->object_id, 2, mark(tm::KIND_FOREGROUND, 28.0, 28.0));
    // The hero's reviewed matte is published smoothed, so each run smooths it after its frames.
    const fs::path review = root / "review" / tsy::names::name("layer", hero->object_id);
    fs::create_directories(review);
    tsy::json_state::write(review / "review.json", Json{{"report", {{"target", {{"temporal_smoothing", 1}}}}}});
    ASSERT_EQ(run_job(JobType::MEMATTE_ALPHA, mematte_job())->status(), JobStatus::COMPLETED) << error;

    const fs::path alpha_root = root / tsy::shotdirs::alpha_subdir("mematte");
    const fs::path smoothed = tsy::temporal_smoothing::smoothed_dir(mematte(*hero));
    ASSERT_EQ(positions_in(smoothed), range(0, 5));
    ASSERT_TRUE(fs::exists(tm::picture_path(mematte(*hero), tm::HAND_FOLDER, FIRST)));
    ASSERT_TRUE(tm::kept_trimap_path(mematte(*hero), FIRST + 2));
    const auto before = tree_of(alpha_root);

    // The operator takes the first hand area back and paints one on frame 3; the regenerate
    // uses narrower trimaps. Its engine runs out of memory within the second layer.
    session.clear_trimap_marks(hero->object_id, 0);
    session.add_trimap_mark(hero->object_id, 3, mark(tm::KIND_BACKGROUND, 80.0, 50.0));
    tsy::testing::write_file(models / std::string(tsy::mematte_registry::CHECKPOINT_DIR) /
                                 std::string(tsy::mematte::OOM_MARKER),
                             "9");
    client->shutdown();  // the next host reads the engine's fault file
    std::map<std::string, std::string> during;
    on_track_window = [&](const tsy::progress::TrackWindowMark& m) {
        if (m.layer == ball->object_id && m.first >= 0 && during.empty()) during = tree_of(alpha_root);
    };
    const std::vector<std::string> rels = {tsy::shotdirs::alpha_layer_subdir("mematte", hero->object_id),
                                           tsy::shotdirs::alpha_layer_subdir("mematte", ball->object_id)};
    const wl::JobPtr job = run_job(JobType::MEMATTE_ALPHA,
                                   mematte_job({{"matte_mode", "regenerate"},
                                                {"_matte_regenerate_rels", rels},
                                                {"trimap_erode_px", 2}}));
    EXPECT_EQ(job->status(), JobStatus::FAILED);
    EXPECT_NE(error.find("out of GPU memory"), std::string::npos) << error;

    // By the second layer's turn the run had rewritten all that lies with the first.
    ASSERT_FALSE(during.empty());
    const std::string hero_dir = mematte(*hero).lexically_relative(alpha_root).generic_string();
    const std::string smoothed_dir = smoothed.lexically_relative(alpha_root).generic_string();
    const auto changed_under = [&](const std::string& prefix) {
        for (const auto& [rel, bytes] : during) {
            const auto was = before.find(rel);
            if (rel.starts_with(prefix) && (was == before.end() || was->second != bytes)) return true;
        }
        for (const auto& [rel, bytes] : before)
            if (rel.starts_with(prefix) && !during.count(rel)) return true;
        return false;
    };
    EXPECT_TRUE(changed_under(hero_dir + "/" + std::string(tm::HAND_FOLDER) + "/"));
    EXPECT_TRUE(changed_under(hero_dir + "/" + std::string(tm::TRIMAP_FOLDER) + "/"));
    EXPECT_TRUE(changed_under(smoothed_dir + "/"));
    EXPECT_TRUE(changed_under(hero_dir + ".run_settings.json"));

    const auto after = tree_of(alpha_root);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [rel, bytes] : before) {
        const auto now = after.find(rel);
        EXPECT_TRUE(now != after.end() && now->second == bytes) << rel << " is not as it was";
    }
    for (const auto& [rel, bytes] : after) EXPECT_TRUE(before.count(rel)) << rel << " was added";
    EXPECT_EQ(journal_count(root), 0u);
}

// A regenerate from the application names no outputs; it still runs under a transaction
// over the layers it remakes, so a host that dies under it (a crash, an out-of-memory kill)
// leaves the earlier mattes.
TEST_F(QueuedMatting, AVuroVaredRegenerateNamingNoOutputsThatFailsLeavesTheEarlierMattes) {
    make_clip(60);
    ASSERT_EQ(run_job(JobType::VURO_VARED_ALPHA, vuro_vared_job())->status(), JobStatus::COMPLETED) << error;
    const auto before = tree_of(vuro_vared(*hero));
    ASSERT_EQ(positions_in(vuro_vared(*hero)), range(0, 59));

    bool ended = false;
    on_run_frame = [&](const wl::JobPtr&, const tsy::progress::RunFrameMark& m) {
        if (!m.fills || ended) return;
        ended = true;
        service.abort_active_engine(JobType::VURO_VARED_ALPHA);
    };
    const wl::JobPtr job = run_job(JobType::VURO_VARED_ALPHA, vuro_vared_job({{"matte_mode", "regenerate"}}));
    on_run_frame = nullptr;
    ASSERT_TRUE(ended) << error;
    EXPECT_EQ(job->status(), JobStatus::FAILED) << error;
    EXPECT_EQ(tree_of(vuro_vared(*hero)), before);
    EXPECT_EQ(journal_count(root), 0u);
}

// A regenerate killed with its journal open; by the next job its pid belongs to another
// process (pids start again in a new namespace or after a reboot). The journal is settled
// before the next regenerate on the same layer opens, never after that one committed.
TEST_F(QueuedMatting, AKilledRegeneratesJournalIsSettledBeforeTheNextRegenerateEvenWhenItsPidRunsAgain) {
    make_clip(8);
    ASSERT_EQ(run_job(JobType::VURO_VARED_ALPHA, vuro_vared_job())->status(), JobStatus::COMPLETED) << error;

    // As the killed run left it: its snapshot of the layer (mattes of an older run) and an
    // open journal under a pid that now runs an unrelated process.
    tsy::subprocess::Child unrelated = tsy::subprocess::spawn({.argv = {"sleep", "120"}, .search_path = true});
    const std::string rel = tsy::shotdirs::alpha_layer_subdir("vuro_vared", hero->object_id);
    const std::string id = "job-" + std::to_string(unrelated.pid()) + "-0";
    const std::string snap = ".tessaly/matte_transactions/" + id + ".snap";
    fs::create_directories(root / snap / "0");
    for (int i = 0; i < 8; ++i)
        cv::imwrite((root / snap / "0" / tsy::names::seq_name(vuro_vared(*hero), FIRST + i, "png")).string(),
                    cv::Mat(ROWS, COLS, CV_16UC1, cv::Scalar(30000)));
    tsy::json_state::write(root / ".tessaly/matte_transactions" / (id + ".json"),
                           Json{{"pid", unrelated.pid()},
                                {"owner", "0123456789abcdef"},
                                {"started", "a-boot-before:4242"},
                                {"state", "open"},
                                {"snapshot", snap},
                                {"backups", Json::array({Json{{"live", rel}, {"backup", snap + "/0"}}})}});

    ASSERT_EQ(run_job(JobType::VURO_VARED_ALPHA, vuro_vared_job({{"matte_mode", "regenerate"}}))->status(),
              JobStatus::COMPLETED)
        << error;
    const auto committed = tree_of(vuro_vared(*hero));
    EXPECT_EQ(journal_count(root), 0u);

    unrelated.kill();
    unrelated.wait();
    ASSERT_EQ(run_job(JobType::VURO_VARED_ALPHA, vuro_vared_job())->status(), JobStatus::COMPLETED) << error;
    EXPECT_EQ(tree_of(vuro_vared(*hero)), committed) << "the committed mattes stand";
    EXPECT_FALSE(fs::exists(root / snap));
}

}  // namespace matting_jobs_test
}  // namespace svc_test
