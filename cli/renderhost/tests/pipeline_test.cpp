// A claimed request whose farm task is a pipeline job: the dispatch runs the job's kind on
// the worker's cached service and the job folder receives the task's three files.
#include <gtest/gtest.h>

#include "backend/base/jobs/progress.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/service/service.h"
#include "backend/shotmemo/tests/support.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/support.h"

namespace pipeline_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;

class CleanupService : public tsy::service::RuzevuzidService {
public:
    std::int64_t layer = -1;
    void run_void_cleanup(const tsy::service::VoidCleanupOptions& o) override {
        layer = o.layer_id;
        o.ctx->progress(2, 2, {.stage = "removal"});
    }
};

// Under `root`: a project of two frames, a removal task for its layer 3 in the job folder
// jobs/j1, the worker's configuration and the request j1.json in the inbox. Answers the job
// folder.
fs::path lay_out_request(const fs::path& root) {
    const fs::path project = root / "projects/Shot_020";
    tsy::shotmemo_testing::write_clip(project, Json{{"source", {{"type", "sequence"}}}});
    tsy::shotmemo_testing::write_frames(project / "source/plate_1/frames", 2);
    const fs::path job_dir = root / "jobs/j1";
    fs::create_directories(job_dir);
    write_file(job_dir / "task.json", tsy::json::dumps(Json{{"task_id", "T1"},
                                                            {"task_type", "pipeline_job"},
                                                            {"project", "Shot_020"},
                                                            {"job_type", "void_cleanup"},
                                                            {"params", {{"layer_id", 3}}}}));
    write_file(root / "worker.json", tsy::json::dumps(Json{{"projects_dir", (root / "projects").string()}}));
    fs::create_directories(root / "inbox");
    put_request(root / "inbox", "j1.json",
                tsy::json::dumps(Json{{"job_id", "j1"},
                                      {"job_dir", job_dir.string()},
                                      {"task_file", (job_dir / "task.json").string()},
                                      {"config_file", (root / "worker.json").string()}}));
    return job_dir;
}

TEST(PipelineJob, AClaimedRequestRunsItsJobAndLeavesItsFiles) {
    tsy::service::start_up();
    TempDir tmp;
    const fs::path job_dir = lay_out_request(tmp.path());

    rh::ServiceCache cache;
    CleanupService* service = nullptr;
    cache.set_factory([&service] {
        auto s = std::make_unique<CleanupService>();
        service = s.get();
        return s;
    });
    const auto req = rh::_claim_next(tmp / "inbox");
    ASSERT_TRUE(req);
    rh::_process(*req, cache);

    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->layer, 3);
    EXPECT_EQ(all_names(job_dir), (std::vector<std::string>{"progress.json", "result.json", "server.done", "task.json"}));
    const Json result = tsy::json::loads(read_file(job_dir / "result.json"));
    EXPECT_EQ(result["task_id"], "T1");
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["error"], nullptr);
    const Json progress = tsy::json::loads(read_file(job_dir / "progress.json"));
    EXPECT_EQ(progress["state"], "completed");
    EXPECT_EQ(progress["current"], 2);
    EXPECT_EQ(read_file(job_dir / "server.done"), "0");
    EXPECT_TRUE(all_names(tmp / "inbox").empty());
    // The service stays for the worker's next job.
    EXPECT_TRUE(cache.has_service());
}

// Cut on the write-dropping file system right after the session answered: the answer is
// whole, and the inbox holds neither the request nor its claim, so no later session runs
// the job again; cut at any rename once the job started, its claim stands.
TEST(PipelineJob, AnAnsweredRequestIsAnsweredOnceThroughACutRightAfter) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    tsy::service::start_up();
    TempDir tmp;
    tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.cuts_at_renames = tmp / "cuts"});
    const fs::path root = disk.root();
    const fs::path job_dir = lay_out_request(root);
    // What the back end dropped is on disk before the session starts.
    disk.settle();
    fs::remove_all(tmp / "cuts");

    rh::ServiceCache cache;
    cache.set_factory([] { return std::make_unique<CleanupService>(); });
    const auto req = rh::_claim_next(root / "inbox");
    ASSERT_TRUE(req);
    rh::_process(*req, cache);
    cache.teardown();
    disk.cut();

    EXPECT_TRUE(all_names(root / "inbox").empty());
    EXPECT_EQ(read_file(job_dir / "server.done"), "0");
    EXPECT_EQ(tsy::json::loads(read_file(job_dir / "result.json"))["success"], true);
    // Cut at any rename of the run: once the job has written anything, the request is never
    // back in the inbox as new, and an answer there is whole.
    const fs::path rel_job = job_dir.lexically_relative(root);
    for (const auto& cut : fs::directory_iterator(tmp / "cuts")) {
        SCOPED_TRACE("cut at rename " + cut.path().filename().string());
        const fs::path job = cut.path() / rel_job;
        if (fs::exists(job / "progress.json") || fs::exists(job / "result.json")) {
            EXPECT_FALSE(fs::exists(cut.path() / "inbox" / "j1.json"));
        }
        if (fs::exists(job / "server.done")) {
            EXPECT_EQ(read_file(job / "server.done"), "0");
            EXPECT_EQ(tsy::json::loads(read_file(job / "result.json"))["success"], true);
        }
    }
}

}  // namespace pipeline_test
