// A queued job settles the stale matte transactions of its clip before it runs. A journal
// left by a dead owner is acted on only where it names the clip's own outputs: an entry
// that would reach the project folder itself or pass through a link to another folder is
// refused with a warning naming the journal, and the job runs on, its project intact.
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress.h"
#include "backend/service/tests/fixtures.h"
#include "backend/service/tests/queued_jobs.h"
#include "backend/service/tests/recording_service.h"
#include "backend/workline/workline.h"

namespace svc_test {
namespace stale_journal_job_test {

namespace wl = tsy::workline;
using wl::JobStatus;
using wl::JobType;

TEST(StaleJournalJob, AnEntryOutsideTheOutputsIsRefusedAndTheProjectStays) {
    struct Case {
        const char* name;
        const char* entry;  // the journal's one backup entry
    };
    const Case cases[] = {
        {"the project folder itself", R"({"live": "alpha/..", "absent": true})"},
        {"through a link out of the project", R"({"live": "alpha/shared/important", "absent": true})"},
        {"a link in place of the output", R"({"live": "alpha/shared", "absent": true})"},
        {"outside the outputs", R"({"live": "source", "absent": true})"},
        {"a backup through a link",
         R"({"live": "alpha/Hard/layer_1", "backup": "alpha/shared/important"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        TempDir outside;
        const fs::path root = tmp / "shot";
        const tsy::shotmemo::ClipEntry clip = make_clip(root);
        write_file(root / "shot.tessaly", "{}");
        write_file(root / "alpha/Hard/layer_1/layer_1.1001.png", "mask");
        write_file(outside / "important/keep.txt", "keep");
        fs::create_symlink(outside.path(), root / "alpha/shared");
        write_file(root / ".tessaly/matte_transactions/dead-1-0.json",
                   std::string(R"({"pid": 0, "owner": "gone", "state": "open", "backups": [)") + c.entry + "]}");
        const auto project = tree_of(root / "alpha/Hard");
        const auto source = tree_of(root / "source");

        tsy::logging::LogCapture logs;
        RecordingService service;
        wl::GPUWorkline queue;
        const wl::JobPtr job = wl::GPUJob::make(JobType::SAM3_TRACK, clip.name, {.params = Json::object()});
        ASSERT_TRUE(queue.submit(job));
        ASSERT_EQ(queue.next_job(), job);
        ASSERT_TRUE(queue.start_job(job));
        tsy::promptbench::Promptbench session = make_session({1});
        tsy::progress::ProgressContext ctx({.clip_name = clip.name});
        tsy::service::JobParams p{.values = job->params};
        const std::string error = dispatch_and_settle(queue, job, service, clip, &session, p, ctx);

        EXPECT_EQ(job->status(), JobStatus::COMPLETED) << error;
        EXPECT_EQ(service.count("track_segmentation_layers"), 1u);
        EXPECT_TRUE(fs::exists(root / "shot.tessaly"));
        EXPECT_EQ(tree_of(root / "source"), source);
        EXPECT_EQ(tree_of(root / "alpha/Hard"), project);
        EXPECT_EQ(read_file(outside / "important/keep.txt"), "keep");
        EXPECT_TRUE(fs::is_symlink(root / "alpha/shared"));
        EXPECT_FALSE(fs::exists(root / ".tessaly/trash")) << "nothing went to the trash";
        bool named = false;
        for (const std::string& m : logs.messages("backend.matte_transaction", tsy::logging::Level::warning))
            named = named || (m.find("dead-1-0.json") != std::string::npos && m.find("refusing") != std::string::npos);
        EXPECT_TRUE(named) << "a warning names the journal";
    }
}

}  // namespace stale_journal_job_test
}  // namespace svc_test
