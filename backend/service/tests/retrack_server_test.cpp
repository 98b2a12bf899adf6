// Segmentation track jobs through the service's queue and the dispatch, over the real
// segmentation server child on its CPU engine, on a small synthetic clip of two discs: a
// retrack whose server dies in the middle of its propagation ends failed and leaves the
// masks of the track before it exactly as they were, and the next job runs on a new child.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/clients/sam3_client.h"
#include "backend/service/runrouter.h"
#include "backend/service/tests/queued_jobs.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"
#include "backend/workline/workline.h"

namespace svc_test {
namespace retrack_server_test {

namespace cl = tsy::clients;
namespace pb = tsy::promptbench;
namespace wl = tsy::workline;
using tsy::Json;
using wl::JobStatus;
using wl::JobType;

constexpr std::int64_t kFirstDisk = 1001;
constexpr int kFrames = 12;
const cv::Size kPlate(160, 120);

// The clip's ground truth: a red disc drifting right, a blue one drifting down.
struct Disc {
    cv::Point start, step;
    int radius;
    cv::Point at(int f) const { return start + step * f; }
    cv::Mat truth(int f) const {
        cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
        cv::circle(m, at(f), radius, 255, cv::FILLED);
        return m;
    }
};
const Disc kRed{{44, 64}, {3, 0}, 16};
const Disc kBlue{{124, 28}, {0, 2}, 13};

double iou(const fs::path& file, const cv::Mat& want) {
    const cv::Mat read = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    if (read.empty()) return -1.0;
    const cv::Mat m = read > 127;
    const double both = cv::countNonZero(m & want);
    const double any = cv::countNonZero(m | want);
    return any == 0 ? 0.0 : both / any;
}

class RetrackOverServer : public ::testing::Test {
protected:
    TempDir tmp{"tsy-retrack-server"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                {"XDG_CACHE_HOME", (tmp / "cache").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};
    fs::path root = tmp / "shot_050";
    fs::path fault_file;
    tsy::shotmemo::ClipEntry clip;
    pb::Promptbench session;
    tsy::service::RuzevuzidService service;
    std::shared_ptr<wl::GPUWorkline> queue = service.workline();
    std::mutex made_mutex;
    std::vector<std::shared_ptr<cl::SAM3Client>> made;  // every client the service asked for
    // Each mask as the running job publishes it: (frame index, layer id).
    std::function<void(std::int64_t, std::int64_t)> on_mask;
    std::string error;
    std::vector<std::string> statuses;  // the status lines of every job run so far

    void SetUp() override {
        tsy::startup::init_process();
        fs::create_directories(tmp / "tmp");
        const auto setup = tsy::subprocess::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()}});
        ASSERT_EQ(setup.exit_code, 0) << setup.err;
        fs::path checkpoint;
        for (const auto& entry : fs::recursive_directory_iterator(tmp / "models"))
            if (entry.path().filename() == "sam3.1_multiplex.pt") checkpoint = entry.path();
        ASSERT_FALSE(checkpoint.empty()) << "no segmentation checkpoint under " << (tmp / "models");
        fault_file = checkpoint.parent_path() / "cpu_engine_faults.json";

        const fs::path plates = root / "source/plate_1/frames";
        fs::create_directories(plates);
        for (int f = 0; f < kFrames; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(118, 118, 118));
            bgr.setTo(cv::Scalar(30, 30, 215), kRed.truth(f));
            bgr.setTo(cv::Scalar(215, 60, 30), kBlue.truth(f));
            const fs::path path = plates / tsy::names::name({std::string("plate")}, {.frame = kFirstDisk + f, .ext = "png"});
            ASSERT_TRUE(cv::imwrite(path.string(), bgr)) << path;
        }
        clip.name = "shot_050";
        clip.root_path = root.string();
        clip.start_frame = kFirstDisk;
        clip.input_asset = tsy::shotmemo::ClipAsset(plates.string(), tsy::shotmemo::ASSET_SEQUENCE);
        clip.input_asset->frame_count = kFrames;

        const fs::path program = TSY_MASKSERVER;
        const fs::path checkpoint_dir = checkpoint.parent_path();
        cl::ClientFactories f;
        f.sam3_tracker = [this, program, checkpoint_dir](const cl::SAM3TrackerOptions& o) {
            auto client = std::make_shared<cl::SAM3Client>(
                cl::SAM3ClientOptions{.tracker = o, .program = program, .checkpoint_dir = checkpoint_dir});
            std::lock_guard lock(made_mutex);
            made.push_back(client);
            return client;
        };
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
    }
    void TearDown() override {
        std::lock_guard lock(made_mutex);
        for (const auto& client : made) client->shutdown();
    }

    // A layer of one object with a box keyframe around its disc on frame index `frame`.
    void box_layer(std::int64_t id, const std::string& name, const Disc& disc, int frame = 0) {
        auto layer = std::make_shared<pb::Layer>(
            pb::LayerFields{.object_id = id, .name = name, .color = "#808080", .member_obj_ids = {id}});
        session.layers.push_back(layer);
        auto meta = std::make_shared<pb::ObjectMeta>(pb::ObjectMeta{.sam3_obj_id = id, .parent_layer_id = id});
        session.objects.set(id, meta);
        auto kf = pb::Keyframe::make(frame);
        const cv::Point c = disc.at(frame);
        const int m = disc.radius + 6;
        kf->prompt = pb::PromptBlock({.box = std::vector<double>{
                                          double(c.x - m) / kPlate.width, double(c.y - m) / kPlate.height,
                                          double(c.x + m) / kPlate.width, double(c.y + m) / kPlate.height}});
        meta->keyframes.set(frame, kf);
        layer->keyframes.set(frame, kf);
    }

    std::shared_ptr<cl::SAM3Client> client() {
        std::lock_guard lock(made_mutex);
        return made.empty() ? nullptr : made.back();
    }

    // Submits one track job and runs it as the application's GPU worker does, to its one
    // ending; `params` gets the flags the dispatch wrote.
    wl::JobPtr run_job(Json& params) {
        const wl::JobPtr job = wl::GPUJob::make(JobType::SAM3_TRACK, clip.name, {.params = params});
        EXPECT_TRUE(queue->submit(job)) << job->error_message().value_or("");
        EXPECT_EQ(queue->next_job(), job);
        EXPECT_TRUE(queue->start_job(job));
        tsy::progress::ProgressContext ctx({.clip_name = clip.name, .pipeline_name = "sam3_track"});
        ctx.cancel_source = [job] { return job->is_cancelled(); };
        ctx.on_status = [this](const std::string& line) { statuses.push_back(line); };
        ctx.on_frame_mask = [this](std::int64_t frame, std::int64_t layer, const std::string&) {
            if (on_mask) on_mask(frame, layer);
        };
        tsy::service::JobParams p{.values = job->params};
        error = svc_test::dispatch_and_settle(*queue, job, service, clip, &session, p, ctx);
        params = p.values;
        return job;
    }

    fs::path masks() const { return root / "alpha/Hard"; }
    fs::path composite(std::int64_t layer, int f) const {
        return tsy::mask_publish::layer_frame_path(masks(), layer, f, kFirstDisk);
    }
    // The published state of a layer: its folder and its objects' raw masks, every file
    // with its bytes.
    std::map<std::string, std::string> layer_files(std::int64_t layer) const {
        std::map<std::string, std::string> out;
        for (const std::string& sub : {tsy::names::name("layer", layer), "_raw/" + tsy::names::name("obj", layer)})
            for (auto& [rel, bytes] : tree_of(masks() / sub)) out[sub + "/" + rel] = std::move(bytes);
        return out;
    }
    // The files that differ between two such states, added and removed ones included.
    static std::vector<std::string> differing(const std::map<std::string, std::string>& was,
                                              const std::map<std::string, std::string>& now) {
        std::vector<std::string> out;
        for (const auto& [rel, bytes] : was)
            if (const auto it = now.find(rel); it == now.end() || it->second != bytes) out.push_back(rel);
        for (const auto& [rel, bytes] : now)
            if (!was.count(rel)) out.push_back(rel + " (added)");
        return out;
    }
    static std::map<std::string, std::string> masks_of(const std::map<std::string, std::string>& files) {
        std::map<std::string, std::string> out;
        for (const auto& [rel, bytes] : files)
            if (rel.ends_with(".png")) out.emplace(rel, bytes);
        return out;
    }
    static std::size_t pngs(const std::map<std::string, std::string>& files) { return masks_of(files).size(); }
    void expect_tracked(std::int64_t layer, const Disc& disc) const {
        for (int f = 0; f < kFrames; ++f)
            EXPECT_GE(iou(composite(layer, f), disc.truth(f)), 0.8) << "layer " << layer << " frame " << f;
    }
};

TEST_F(RetrackOverServer, ARetrackWhoseServerDiesGivesTheEarlierMasksBackAndTheNextJobRunsOnANewChild) {
    box_layer(1, "Red", kRed);
    Json first = {{"track_direction", "forward"}};
    ASSERT_EQ(run_job(first)->status(), JobStatus::COMPLETED) << error;
    expect_tracked(1, kRed);
    const auto before = layer_files(1);
    ASSERT_EQ(pngs(before), 2u * kFrames) << "a composite and a raw mask for every frame";

    // Each frame takes a while, so the retrack is still walking when its server is killed,
    // however loaded the machine is.
    std::ofstream(fault_file) << R"({"frame_delay_ms": 300})";
    int seen = 0;
    std::optional<int> killed;
    std::map<std::string, std::string> during;
    on_mask = [&](std::int64_t, std::int64_t) {
        if (++seen != 3) return;
        during = layer_files(1);
        const std::shared_ptr<cl::SAM3Client> c = client();
        killed = c ? c->child_pid() : std::nullopt;
        if (killed) ::kill(*killed, SIGKILL);
    };
    Json retrack = {{"track_mode", "retrack"}, {"track_direction", "forward"}};
    const wl::JobPtr job = run_job(retrack);
    on_mask = nullptr;
    fs::remove(fault_file);
    ASSERT_TRUE(killed) << "the retrack published " << seen << " mask(s) and no server was killed; " << error;

    EXPECT_EQ(job->status(), JobStatus::FAILED) << error;
    EXPECT_NE(job->error_message().value_or("").find("died mid-request"), std::string::npos)
        << job->error_message().value_or("");
    EXPECT_EQ(retrack.value(std::string(tsy::service::TRACK_ROLLED_BACK), false), true);
    EXPECT_EQ(pngs(during), pngs(before)) << "the retrack removes no mask before its new one is made";
    EXPECT_EQ(differing(before, layer_files(1)), std::vector<std::string>{}) << "not as the first track left them";
    EXPECT_EQ(journal_count(root), 0u) << "the retrack's snapshot is settled";
    EXPECT_EQ(service.inference_depth(), 0);

    // A second object, then a continue: it tracks the new layer only, on a child of its own,
    // and leaves the first layer's folder as it was, its support manifest included.
    box_layer(2, "Blue", kBlue);
    Json next = Json::object();
    ASSERT_EQ(run_job(next)->status(), JobStatus::COMPLETED) << error;
    const std::shared_ptr<cl::SAM3Client> c = client();
    ASSERT_TRUE(c && c->child_pid());
    EXPECT_NE(*c->child_pid(), *killed) << "the continue ran on a new server child";
    expect_tracked(2, kBlue);
    EXPECT_EQ(differing(masks_of(before), masks_of(layer_files(1))), std::vector<std::string>{})
        << "the continue left the first layer's masks";
    EXPECT_EQ(differing(before, layer_files(1)), std::vector<std::string>{}) << "the continue changed the untouched first layer";
    EXPECT_EQ(journal_count(root), 0u);
}

// A retrack over an in/out range rewrites only what its passes reach: a layer whose
// keyframes all lie outside the range gets no pass there, so its masks stay as they were.
TEST_F(RetrackOverServer, ARetrackOverARangeKeepsTheMasksOfALayerKeyedOutsideIt) {
    box_layer(1, "Red", kRed, 8);
    box_layer(2, "Blue", kBlue, 0);
    Json first = Json::object();
    ASSERT_EQ(run_job(first)->status(), JobStatus::COMPLETED) << error;
    const auto blue_before = layer_files(2);
    for (int f = 6; f <= 10; ++f) ASSERT_TRUE(fs::exists(composite(2, f))) << f;

    session.in_point = 6;
    session.out_point = 10;
    Json retrack = {{"track_mode", "retrack"}};
    const wl::JobPtr job = run_job(retrack);
    ASSERT_EQ(job->status(), JobStatus::COMPLETED) << error;
    EXPECT_EQ(differing(blue_before, layer_files(2)), std::vector<std::string>{})
        << "the layer that no pass of the retrack reached lost masks";
    for (int f = 6; f <= 10; ++f)
        EXPECT_GE(iou(composite(1, f), kRed.truth(f)), 0.8) << "the keyed layer is tracked again, frame " << f;
    EXPECT_EQ(journal_count(root), 0u);
}

// The clip's model frames carry the plate's own names, as an imported clip's do: the
// cropped retrack of the small disc still finds the plate size and runs.
TEST_F(RetrackOverServer, AFullTrackCropRetracksASmallObjectWhateverTheFramesAreCalled) {
    box_layer(2, "Blue", kBlue);
    Json first = Json::object();
    ASSERT_EQ(run_job(first)->status(), JobStatus::COMPLETED) << error;
    expect_tracked(2, kBlue);
    const bool cropped = std::any_of(statuses.begin(), statuses.end(), [](const std::string& line) {
        return line.find("Crop-retracked") != std::string::npos;
    });
    EXPECT_TRUE(cropped) << "the small disc was never crop-retracked";
}

// What a retrack snapshots besides the layer folders: the raw masks of each layer's objects,
// its members or, without members, its own; a folder that is not there is left out.
TEST(PreviousTrackOutputs, TakeTheRawMasksOfEachLayersObjects) {
    TempDir tmp;
    for (const char* dir : {"alpha/Hard/layer_1", "alpha/Hard/layer_5", "alpha/Hard/_raw/obj_1",
                            "alpha/Hard/_raw/obj_6", "alpha/Hard/_raw/obj_7", "alpha/Hard/_raw/obj_9"})
        fs::create_directories(tmp / dir);
    pb::Promptbench session = make_session({1, 5, 8, 9});
    session.layers[1]->member_obj_ids = {6, 7, 8};  // obj_8 has no raw masks yet
    session.layers[3]->is_group = true;             // a group holds no masks of its own
    EXPECT_EQ(tsy::service::previous_track_outputs(tmp.path(), &session),
              (std::vector<std::string>{"alpha/Hard/layer_1", "alpha/Hard/layer_5", "alpha/Hard/_raw/obj_1",
                                        "alpha/Hard/_raw/obj_6", "alpha/Hard/_raw/obj_7"}));
}

}  // namespace retrack_server_test
}  // namespace svc_test
