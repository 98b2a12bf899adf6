/*
 * Drives the queue through cancelling, requeueing, removing and progress reports, and pins what
 * each leaves in the job, the queue, the history and the log. A queued job is ended at once, while
 * a running one is only asked to stop and stays running until an ending is reported for it. The
 * cases share the fixture's queue q_, set the time through now_ and read captured messages;
 * clearing logs_ just before the step under test keeps earlier lines out of exact comparisons.
 */
#include "backend/base/core/errors.h"
#include "test_support.h"

namespace wl_test {
namespace cancel_requeue_test {

using Level = tsy::logging::Level;
using CancelTest = QueueTest;
using RequeueTest = QueueTest;
using RemoveTest = QueueTest;
using ProgressTest = QueueTest;

TEST_F(CancelTest, PendingJobLeavesQueueAndHeldSetIntoHistory) {
    JobPtr j = job(JobType::MEMATTE_ALPHA, "clip");
    ASSERT_TRUE(q_.submit(j));
    // The hold is taken so that the cancel has one to clear; an id left in the held set would make
    // a later requeue of the job come back held.
    q_.hold(j->id);
    q_.cancel_job(j, "user");
    EXPECT_EQ(j->status(), JobStatus::CANCELLED);
    // The job never ran, so a cancel in the queue stamps no end time, although the job does enter
    // the history.
    EXPECT_EQ(j->finished_at(), 0.0);
    EXPECT_FALSE(q_.is_held(j->id));
    EXPECT_FALSE(q_.has_pending());
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{j});
    EXPECT_TRUE(logged("Job removed from queue [" + j->id + "]: mematte_alpha for 'clip' (by user)"));

    JobPtr silent = job(JobType::EXPORT, "clip");
    ASSERT_TRUE(q_.submit(silent));
    q_.cancel_job(silent);
    // The stored reason stays empty; "unattributed" is put in only when the log line is written.
    EXPECT_EQ(silent->cancel_reason(), "");
    EXPECT_TRUE(logged("Job removed from queue [" + silent->id + "]: export for 'clip' (by unattributed)"));
}

TEST_F(CancelTest, RunningJobOnlyGetsTheRequest) {
    JobPtr j = run(JobType::SAM3_TRACK, "clip");
    q_.cancel_job(j, "user");
    // A second request is logged again but cannot replace the first reason. Both lines therefore
    // say "by user" and the count is 2; an overwritten reason would leave one such line and one
    // "by worker stop".
    q_.cancel_job(j, "worker stop");
    EXPECT_EQ(j->status(), JobStatus::RUNNING);
    EXPECT_EQ(q_.running_jobs(), std::vector<JobPtr>{j});
    const std::string line = "Job cancel requested [" + j->id + "]: sam3_track for 'clip' (by user)";
    const auto msgs = lines();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), line), 2);
    // This is how running work learns of the request: it has to call check_cancelled, which throws
    // once a cancel was asked for.
    EXPECT_THROW(j->check_cancelled(), tsy::JobCancelledError);
    now_ = 1004.0;
    // Only this ending moves the job out of RUNNING and stamps the time; the reason in its log
    // line comes from the earlier request.
    q_.mark_cancelled(j);
    EXPECT_EQ(j->status(), JobStatus::CANCELLED);
    EXPECT_EQ(j->finished_at(), 1004.0);
    EXPECT_TRUE(logged("Job cancelled [" + j->id + "]: sam3_track for 'clip' (by user)"));
}

TEST_F(CancelTest, FinishedJobsAreLeftAlone) {
    JobPtr done = run(JobType::EXPORT, "a");
    q_.complete_job(done);
    JobPtr failed = run(JobType::EXPORT, "b");
    q_.fail_job(failed, "x");
    // Starting and ending the two jobs wrote log lines; with those gone, an empty log proves that
    // the late cancels said nothing.
    logs_.clear();
    for (const JobPtr& j : {done, failed}) {
        const JobStatus before = j->status();
        q_.cancel_job(j, "user");
        EXPECT_EQ(j->status(), before);
        EXPECT_FALSE(j->is_cancelled());
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(q_.history_snapshot().size(), 2u);
}

TEST_F(CancelTest, MarkCancelledWithoutRequestShowsUnattributed) {
    JobPtr j = run(JobType::EDGE_EXTEND, "clip");
    q_.mark_cancelled(j);
    // The flag tells that a cancel was requested, not how the job ended, so it stays false here
    // although the status is CANCELLED.
    EXPECT_FALSE(j->is_cancelled());
    EXPECT_EQ(q_.running_count(), 0u);
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{j});
    EXPECT_TRUE(logged("Job cancelled [" + j->id + "]: edge_extend for 'clip' (by unattributed)"));
}

TEST_F(CancelTest, CancelCurrentTouchesRunningJobsOnly) {
    JobPtr pending = job(JobType::EXPORT, "p");
    ASSERT_TRUE(q_.submit(pending));
    // With nothing running, the call must not fall back on the queued job.
    q_.cancel_current("user");
    EXPECT_FALSE(pending->is_cancelled());
    JobPtr r = run(JobType::EXPORT, "r");
    logs_.clear();
    q_.cancel_current("worker stop");
    EXPECT_TRUE(r->is_cancelled());
    EXPECT_EQ(r->cancel_reason(), "worker stop");
    EXPECT_FALSE(pending->is_cancelled());
    // Unlike cancel_job, cancel_current writes no request line of its own.
    EXPECT_TRUE(lines().empty());
}

TEST_F(CancelTest, CancelAllEmptiesTheQueueAndFlagsRunningJobs) {
    JobPtr r = run(JobType::SAM3_TRACK, "r");
    JobPtr a = job(JobType::EXPORT, "a");
    JobPtr held = job(JobType::EXPORT, "b");
    // A transient preview is cancelled like the other queued jobs but leaves no history entry, so
    // the history below holds only a and held.
    JobPtr transient = job(JobType::SEG_PREVIEW, "c", {{"_transient_preview", true}});
    for (const JobPtr& j : {a, held, transient}) ASSERT_TRUE(q_.submit(j));
    q_.hold(held->id);
    // Paused beforehand to show that emptying the queue does not also release the pause.
    q_.pause();
    logs_.clear();
    q_.cancel_all("user");
    EXPECT_EQ(q_.history_snapshot(), (std::vector<JobPtr>{a, held}));
    for (const JobPtr& j : {a, held, transient}) {
        EXPECT_EQ(j->status(), JobStatus::CANCELLED);
        EXPECT_EQ(j->finished_at(), 0.0);
    }
    EXPECT_FALSE(q_.has_pending());
    EXPECT_FALSE(q_.is_held(held->id));
    EXPECT_TRUE(r->is_cancelled());
    EXPECT_EQ(r->status(), JobStatus::RUNNING);
    EXPECT_TRUE(q_.paused());
    // One line stands for the whole sweep; a line for each cancelled job would break this exact
    // comparison.
    EXPECT_EQ(lines(), std::vector<std::string>{"All jobs cancelled (by user)"});

    // Even with nothing to cancel the line is logged.
    GPUWorkline empty;
    logs_.clear();
    empty.cancel_all();
    EXPECT_EQ(lines(), std::vector<std::string>{"All jobs cancelled (by unattributed)"});
}

TEST_F(RequeueTest, RequeueBranches) {
    JobPtr done = run(JobType::EXPORT, "done");
    q_.complete_job(done);
    // Requeueing takes a failed or cancelled job from the history; a completed one is refused, as
    // is an unknown id.
    EXPECT_FALSE(q_.requeue(done->id));
    EXPECT_FALSE(q_.requeue("nosuchid"));

    JobPtr f = run(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {1}}});
    // Gives the job progress figures and a record, so that the zero and empty checks after the
    // requeue prove a reset and do not pass by themselves.
    q_.update_progress_by_id(f->id, 5, 10, Json{{"displayed_current", 6}, {"displayed_total", 11}});
    q_.fail_job(f, "boom");
    const std::int64_t number = f->accepted();
    JobPtr queued_after = job(JobType::EXPORT, "other");
    ASSERT_TRUE(q_.submit(queued_after));
    EXPECT_TRUE(q_.requeue(f->id));
    // The requeued job goes to the back, behind one submitted after its failure, yet keeps its old
    // acceptance number. Queue order and acceptance order can therefore differ.
    EXPECT_EQ(ids(q_.queue_snapshot()), (std::vector<std::string>{queued_after->id, f->id}));
    EXPECT_EQ(f->status(), JobStatus::QUEUED);
    // The error is now an empty text, not the missing value that a job which never failed has.
    EXPECT_EQ(f->error_message(), "");
    EXPECT_FALSE(f->is_cancelled());
    EXPECT_EQ(f->started_at(), 0.0);
    EXPECT_EQ(f->finished_at(), 0.0);
    EXPECT_EQ(f->current_frame(), 0);
    EXPECT_EQ(f->total_frames(), 0);
    EXPECT_EQ(f->progress_update(), std::nullopt);
    EXPECT_EQ(f->accepted(), number);
    // Only the completed job is left, because a requeue moves the failed one out of the history.
    EXPECT_TRUE(q_.history_snapshot().size() == 1u);
    EXPECT_TRUE(logged("Job requeued [" + f->id + "]: mematte_alpha for 'clip'"));
    EXPECT_FALSE(q_.requeue(f->id));  // no longer in the history
}

TEST_F(RequeueTest, SupersededFailureStays) {
    JobPtr f = run(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {1}}});
    q_.fail_job(f, "boom");
    // The same kind, clip and layers as the failed job: accepting it marks the failure superseded,
    // and a requeue would then do the same work twice.
    ASSERT_TRUE(q_.submit(job(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {1}}})));
    ASSERT_TRUE(f->superseded());
    EXPECT_FALSE(q_.requeue(f->id));
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{f});
    EXPECT_EQ(f->error_message(), "boom");
}

TEST_F(RequeueTest, CancelledJobKeepsItsReasonAndHeldIdComesBackHeld) {
    JobPtr j = run(JobType::SAM3_TRACK, "clip");
    q_.hold(j->id);  // a hold taken while it runs outlives the run
    j->request_cancel("user");
    q_.mark_cancelled(j);
    ASSERT_TRUE(q_.requeue(j->id));
    EXPECT_TRUE(q_.is_held(j->id));
    // The job is back in the queue, but its hold keeps next_job from offering it.
    EXPECT_EQ(q_.next_job(), nullptr);
    // The first reason outlives the requeue too, so this later request cannot replace it.
    j->request_cancel("worker stop");
    EXPECT_EQ(j->cancel_reason(), "user");
}

TEST_F(RemoveTest, RemovalBranches) {
    JobPtr held = job(JobType::EXPORT, "held");
    ASSERT_TRUE(q_.submit(held));
    q_.hold(held->id);
    EXPECT_TRUE(q_.remove_job(held->id));
    EXPECT_EQ(held->status(), JobStatus::CANCELLED);
    EXPECT_TRUE(held->is_cancelled());
    // Removal raises the cancel flag without a reason. Unlike cancel_job it keeps no history
    // entry, so the id can no longer be found.
    EXPECT_EQ(held->cancel_reason(), "");
    EXPECT_FALSE(q_.is_held(held->id));
    EXPECT_EQ(q_.find_job_by_id(held->id), nullptr);
    EXPECT_TRUE(logged("Job deleted from queue [" + held->id + "]: export for 'held'"));

    JobPtr failed = run(JobType::EXPORT, "failed");
    q_.fail_job(failed, "x");
    logs_.clear();
    EXPECT_TRUE(q_.remove_job(failed->id));
    // Removing an ended job only drops its history entry: no log line, and its status stays
    // FAILED.
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(q_.requeue(failed->id));
    EXPECT_EQ(failed->status(), JobStatus::FAILED);

    JobPtr running = run(JobType::SAM3_TRACK, "running");
    // True here means that the stop was requested, not that the job is gone; it stays in the
    // running list until its run ends.
    EXPECT_TRUE(q_.remove_job(running->id));
    EXPECT_EQ(running->status(), JobStatus::RUNNING);
    EXPECT_EQ(q_.running_jobs(), std::vector<JobPtr>{running});
    EXPECT_TRUE(logged("Job delete requested for running job [" + running->id + "]: sam3_track for 'running'"));
    EXPECT_FALSE(q_.complete_job(running));  // the run ends on its cancel request
    // Even a job deleted while running ends up in the history, as a cancelled one.
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{running});
    EXPECT_EQ(running->status(), JobStatus::CANCELLED);

    EXPECT_FALSE(q_.remove_job("nosuchid"));
}

TEST_F(ProgressTest, ReportProgressFindsTheFirstRunningJobOfTheClip) {
    std::vector<Json> seen;
    JobPtr first = run(JobType::SAM3_TRACK, "clip", {{"layer_ids", {1}}});
    // Both jobs work on the same clip and differ only in layers, so the clip name cannot tell them
    // apart and the report goes to the one started first.
    JobPtr second = run(JobType::SAM3_TRACK, "clip", {{"layer_ids", {2}}});
    q_.report_progress("clip", 10, 100);  // stored without a callback
    EXPECT_EQ(first->current_frame(), 10);
    q_.on_progress = [&](const std::string& clip, std::int64_t c, std::int64_t t, const Json& extra) {
        seen.push_back(Json{{"clip", clip}, {"c", c}, {"t", t}, {"extra", extra}});
    };
    q_.report_progress("clip", 4, 100, {{"fps", 2.5}});  // backwards is stored as given
    EXPECT_EQ(first->current_frame(), 4);
    EXPECT_EQ(first->total_frames(), 100);
    EXPECT_EQ(second->current_frame(), 0);
    q_.report_progress("elsewhere", 1, 2);
    // One entry only: the first report came before the callback was set, and the one for a clip
    // with no running job reaches no callback.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Json{{"clip", "clip"}, {"c", 4}, {"t", 100}, {"extra", {{"fps", 2.5}}}}));
}

TEST_F(ProgressTest, UpdateByIdConvertsAndPrefersTheRecord) {
    int callbacks = 0;
    q_.on_progress = [&](const std::string&, std::int64_t, std::int64_t, const Json&) { ++callbacks; };
    JobPtr j = run(JobType::MEMATTE_ALPHA, "clip");
    q_.update_progress_by_id(j->id, 12.7, 100);
    // A fraction is cut off, not rounded: 12.7 becomes 12.
    EXPECT_EQ(j->current_frame(), 12);
    EXPECT_EQ(j->total_frames(), 100);
    const Json record = {{"displayed_current", 40}, {"displayed_total", 118}, {"phase", "pass 2"}};
    q_.update_progress_by_id(j->id, 37, 120, record);
    // The record's displayed figures win over the arguments: 37 of 120 was passed, but 40 of 118
    // is stored.
    EXPECT_EQ(j->current_frame(), 40);
    EXPECT_EQ(j->total_frames(), 118);
    EXPECT_EQ(j->progress_update(), record);
    q_.update_progress_by_id("nosuchid", 1, 1);
    EXPECT_EQ(j->current_frame(), 40);
    // Updates by id are stored without calling on_progress, unlike report_progress.
    EXPECT_EQ(callbacks, 0);
    // A count that is no number is an error for the caller. The next call needs the queue again
    // and would hang if the throw had left it locked.
    EXPECT_THROW(q_.update_progress_by_id(j->id, "many", 1), tsy::ValueError);
    EXPECT_EQ(q_.running_count(), 1u);  // the lock was let go
}

TEST_F(ProgressTest, WarningsAreLoggedVerbatim) {
    // The percent signs must come through untouched; used as a format string, "%s" would ask for
    // an argument that is not there.
    q_.report_warning("disk 95% full %s");
    EXPECT_TRUE(logged("disk 95% full %s"));
    std::string got;
    q_.on_warning = [&](const std::string& m) { got = m; };
    q_.report_warning("again");
    EXPECT_EQ(got, "again");
}

}  // namespace cancel_requeue_test
}  // namespace wl_test
