// A cleanup job through the facade: the dispatch's values and the job's settings reach the
// object-removal run, bound to its parameters.
#include <gtest/gtest.h>

#include <optional>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/progress.h"
#include "backend/clients/void_client.h"
#include "backend/workline/workline.h"
#include "backend/service/runrouter.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"

namespace svc_test {
namespace void_cleanup_test {

namespace hf = tsy::holefill;
using tsy::Json;
using tsy::workline::JobType;

// Replaces only the last step of a cleanup job: run_pipeline_job still does its real dispatch and
// binding, and the override records what arrives instead of removing an object.
class Service : public tsy::service::RuzevuzidService {
public:
    // Copies of the bound values. Their clip and ctx are still pointers to the test's own locals,
    // so they may be compared only while those live.
    std::vector<hf::VoidRunValues> runs;
    // The layer ids of each run's session values, read while the run has them.
    std::vector<std::optional<std::vector<std::int64_t>>> session_layer_ids;

protected:
    fs::path void_cleanup_run(const hf::VoidRunValues& v) override {
        runs.push_back(v);
        std::optional<std::vector<std::int64_t>> ids;
        if (v.session) {
            // Engaged before the loop, so a session without layers records an empty list while a
            // run without a session records nullopt.
            ids.emplace();
            for (const auto& layer : v.session->layers) ids->push_back(layer->object_id);
        }
        session_layer_ids.push_back(ids);
        // Just an answer for the caller; nothing is created at this path.
        return "/run";
    }
};

TEST(VoidCleanupJob, TheJobsValuesReachTheRunBound) {
    TempDir tmp;
    const auto clip = make_clip(tmp.path());
    auto session = make_session({4, 9});
    Service service;
    tsy::progress::ProgressContext ctx{{.clip_name = clip.name}};
    tsy::service::JobParams params;
    // Several values come in a looser JSON type than the run's field: "24" must bind as the number
    // 24, 1 as true and null as no seed.
    params.values = {{"layer_id", 4}, {"prompt", "remove the van"}, {"fps", "24"}, {"sample_size", "480x832"},
                     {"enable_pass2", 1}, {"seed", nullptr}, {"feather_px", 3}};
    tsy::service::run_pipeline_job(service, JobType::VOID_CLEANUP, clip, &session, params, &ctx);
    ASSERT_EQ(service.runs.size(), 1u);
    const hf::VoidRunValues& v = service.runs[0];
    // Addresses are compared, so the run must get the caller's own clip and context, not copies of
    // them.
    EXPECT_EQ(v.clip, &clip);
    EXPECT_EQ(v.ctx, &ctx);
    EXPECT_EQ(service.session_layer_ids[0], (std::vector<std::int64_t>{4, 9}));
    EXPECT_EQ(v.layer_id, 4);
    // Not among the params: it follows from layer_id, so 4 gives {4}, and the session's other
    // layer, 9, stays out.
    EXPECT_EQ(v.source_layer_ids, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(v.prompt, "remove the van");
    EXPECT_EQ(v.fps, 24);
    EXPECT_EQ(v.sample_size, "480x832");
    EXPECT_TRUE(v.enable_pass2);
    EXPECT_FALSE(v.seed);
    // Settings the dispatch does not copy keep the run's defaults.
    EXPECT_EQ(v.temporal_window_size, 85);
    EXPECT_EQ(v.gpu_memory_mode, "model_cpu_offload_and_qfloat8");
}

// A cleanup job through the service's own queue and dispatch, over the real object-removal
// server on the cpu engine.
class QueuedCleanup : public ::testing::Test {
protected:
    // Members are built in the order declared: install needs tmp, and env needs install. Keep that
    // order.
    TempDir tmp;
    fs::path install = tmp.path() / "install";
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_ROOTS", install.string()}, {"TESSALY_MODELS_PATH", std::nullopt}};
    tsy::shotmemo::ClipEntry clip;
    tsy::service::RuzevuzidService service;

    QueuedCleanup() {
        tsy::startup::init_process();
        const auto r = tsy::subprocess::run({.argv = {TSY_SETUP_MODELS, (install / "models").string()}});
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const fs::path frames = tmp.path() / "frames";
        const fs::path masks = tmp.path() / "alpha/Hard/layer_4";
        // cv::imwrite makes no missing folders, it only returns false, so both must exist before
        // the loop.
        fs::create_directories(frames);
        fs::create_directories(masks);
        // Frames and masks share the numbers 1001 to 1006. Each mask is white over columns 20 to
        // 31 and rows 10 to 21, and black elsewhere.
        for (int i = 0; i < 6; ++i) {
            cv::imwrite((frames / ("shot." + std::to_string(1001 + i) + ".png")).string(),
                        cv::Mat(36, 64, CV_8UC3, cv::Scalar(40, 90, 160)));
            cv::Mat m(36, 64, CV_8UC1, cv::Scalar(0));
            cv::rectangle(m, cv::Rect(20, 10, 12, 12), cv::Scalar(255), cv::FILLED);
            cv::imwrite((masks / ("layer_4." + std::to_string(1001 + i) + ".png")).string(), m);
        }
        clip.name = "shot";
        clip.root_path = tmp.path().string();
        clip.start_frame = 1001;
        clip.input_asset = tsy::shotmemo::ClipAsset(frames.string(), tsy::shotmemo::ASSET_SEQUENCE);
        // With start_frame 1001, six frames make 1006 the clip's last frame.
        clip.input_asset->frame_count = 6;
        auto f = tsy::clients::default_factories();
        // The path passed in is ignored: the client is always rooted at this fixture's install
        // folder, read through the captured fixture.
        f.void_wrapper = [this](const fs::path&) -> std::shared_ptr<tsy::clients::VoidWrapper> {
            return std::make_shared<tsy::clients::VoidClient>(tsy::clients::VoidClientOptions{.root = install});
        };
        f.void_wrapper_runs_on_cpu = true;
        service.set_client_factories(f);
    }

    // Submits one cleanup job, runs it as the worker does and answers it ended.
    tsy::workline::JobPtr run_one(tsy::promptbench::Promptbench* session, std::string& error) {
        const auto queue = service.workline();
        const Json params = {{"layer_id", 4}, {"prompt", "empty street"}, {"crop_to_layer", false}, {"fps", 12},
                             {"sample_size", "32x64"}, {"num_inference_steps", 2}};
        auto job = tsy::workline::GPUJob::make(JobType::VOID_CLEANUP, clip.name, {.params = params});
        EXPECT_TRUE(queue->submit(job));
        const auto next = queue->next_job();
        EXPECT_EQ(next, job);
        EXPECT_TRUE(queue->start_job(job));
        tsy::progress::ProgressContext ctx{{.clip_name = clip.name}};
        // Holds the job by its shared pointer, so a cancel made on the queued job is seen by the
        // running one.
        ctx.cancel_source = [job] { return job->is_cancelled(); };
        tsy::service::JobParams p{.values = job->params};
        // The job is completed only once the pipeline returns. A throw fails it instead and hands
        // its text to the caller; on success `error` is left as it was.
        try {
            tsy::service::run_pipeline_job(service, job->job_type, clip, session, p, &ctx);
            queue->complete_job(job);
        } catch (const std::exception& e) {
            error = e.what();
            queue->fail_job(job, e.what());
        }
        return job;
    }
};

TEST_F(QueuedCleanup, AQueuedJobRemovesTheObjectAndAJobWithoutASessionFailsLeavingNoFolder) {
    auto session = make_session({4});
    std::string error;
    auto job = run_one(&session, error);
    EXPECT_EQ(job->status(), tsy::workline::JobStatus::COMPLETED) << error;
    // The layer folder starts with no version folder and no mark, so the first claim is 0 + 1,
    // v001.
    const fs::path run = tmp.path() / "cleanup/Cleanup/layer_4/v001";
    const auto record = tsy::json_state::read(run / "params.json");
    // ASSERT, since the record is dereferenced next.
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["delivery"]["first"], 1001);
    EXPECT_EQ((*record)["delivery"]["last"], 1006);
    EXPECT_EQ(clip.state, tsy::shotmemo::Shotmemo::READY);

    // Same service and clip again, now with a null session; v001 already stands.
    job = run_one(nullptr, error);
    EXPECT_EQ(job->status(), tsy::workline::JobStatus::FAILED);
    EXPECT_EQ(error, "VOID needs a segmentation session for clip 'shot'");
    // v002 is the number a second claim would take after v001, so its absence shows the failed job
    // left no version folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "cleanup/Cleanup/layer_4/v002"));
}

}  // namespace void_cleanup_test
}  // namespace svc_test
