/*
 * Drives GPUWorkline through its public calls: submitting, holding, pausing, starting and looking
 * up jobs. A job moves from pending to running to history, and a test checks the returned value,
 * the record's own state and the log line together. The fixture supplies the queue, a clock the
 * test can set and the captured log; its run() hands back a job that is already running. The four
 * aliases are one and the same fixture and serve only to group the tests by name.
 */
#include "backend/workline/queue_settings.h"
#include "test_support.h"

namespace wl_test {
namespace queue_test {

using Level = tsy::logging::Level;
using SubmitTest = QueueTest;
using HoldTest = QueueTest;
using StartTest = QueueTest;
using ViewTest = QueueTest;

// Three records with different ids but equal dedup keys are offered at each stage. Pending and
// running jobs block an equal one; a finished job does not.
TEST_F(SubmitTest, DuplicatesRefusedWhileQueuedOrRunning) {
    JobPtr first = job(JobType::SAM3_TRACK, "clip", {{"layer_ids", {1}}});
    ASSERT_TRUE(q_.submit(first));
    JobPtr again = job(JobType::SAM3_TRACK, "clip", {{"layer_ids", {1}}});
    EXPECT_FALSE(q_.submit(again));
    EXPECT_EQ(again->error_message(), "an identical job is already queued or running");
    // A refused record keeps 0, which marks it as not accepted.
    EXPECT_EQ(again->accepted(), 0);
    EXPECT_TRUE(logged("Duplicate job rejected: sam3_track for 'clip' (already queued as " + first->id + ")"));
    EXPECT_EQ(q_.pending_count(), 1u);
    // True although this record was refused: holds() asks whether equal work is in the queue, not
    // whether this very object is.
    EXPECT_TRUE(q_.holds(*again));

    ASSERT_TRUE(q_.start_job(first));
    JobPtr third = job(JobType::SAM3_TRACK, "clip", {{"layer_ids", {1}}});
    EXPECT_FALSE(q_.submit(third));
    EXPECT_TRUE(logged("Duplicate job rejected: sam3_track for 'clip' (already running)"));

    ASSERT_TRUE(q_.complete_job(first));
    JobPtr fourth = job(JobType::SAM3_TRACK, "clip", {{"layer_ids", {1}}});
    EXPECT_TRUE(q_.submit(fourth));  // history never blocks
}

TEST_F(SubmitTest, ARecordSubmittedAgainKeepsItsOwnState) {
    // The same record handed in twice is refused, and the refusal is not written into the
    // record that is queued or running: it would otherwise end with that text as its error.
    struct Case {
        const char* what;
        bool started;
    };
    for (const Case c : {Case{"queued", false}, Case{"running", true}}) {
        // A new queue for each case, so the job left by the first one cannot block the second.
        GPUWorkline q;
        JobPtr first = job(JobType::SAM3_TRACK, "clip", {{"layer_ids", {1}}});
        ASSERT_TRUE(q.submit(first)) << c.what;
        if (c.started) {
            ASSERT_TRUE(q.start_job(first)) << c.what;
        }
        EXPECT_FALSE(q.submit(first)) << c.what;
        // Unset and empty both count as no error.
        EXPECT_FALSE(first->error_message().has_value() && !first->error_message()->empty())
            << c.what << ": " << first->error_message().value_or("");
        EXPECT_EQ(first->status(), c.started ? JobStatus::RUNNING : JobStatus::QUEUED) << c.what;
        if (!c.started) {
            // Brings the queued case to running as well, so both cases can be completed.
            // Completion shows that the refused second submit did not disturb the queue's hold on
            // the record.
            ASSERT_TRUE(q.start_job(first)) << c.what;
        }
        ASSERT_TRUE(q.complete_job(first)) << c.what;
        EXPECT_EQ(first->status(), JobStatus::COMPLETED) << c.what;
        EXPECT_FALSE(first->error_message().has_value() && !first->error_message()->empty())
            << c.what << ": " << first->error_message().value_or("");
    }
}

TEST_F(SubmitTest, QueuedMatchWinsOverRunningMatch) {
    // Requeue makes no duplicate test, so it can put an equal-key job next to a running one.
    JobPtr cancelled = job(JobType::EXPORT, "clip");
    ASSERT_TRUE(q_.submit(cancelled));
    // The cancel must come before run(), because the two exports have equal keys and the second
    // would be refused while the first is pending. Requeueing afterwards puts them side by side.
    q_.cancel_job(cancelled, "user");
    JobPtr running = run(JobType::EXPORT, "clip");
    ASSERT_TRUE(q_.requeue(cancelled->id));
    JobPtr third = job(JobType::EXPORT, "clip");
    EXPECT_FALSE(q_.submit(third));
    // The new job matches both records; the message naming the queued id shows which match was
    // reported.
    EXPECT_TRUE(logged("Duplicate job rejected: export for 'clip' (already queued as " + cancelled->id + ")"));
}

// Sameness is equality of keys, not overlap. A job without layers is accepted next to one on layer
// 1, although it may touch that layer, while two exports of different layers are the same job.
TEST_F(SubmitTest, WhatCountsAsTheSameJob) {
    struct Case {
        const char* what;
        JobType type_a;
        Json params_a;
        JobType type_b;
        Json params_b;
        bool second_accepted;
    };
    const Case cases[] = {
        {"layers 1 and 2", JobType::SAM3_TRACK, {{"layer_ids", {1}}}, JobType::SAM3_TRACK, {{"layer_ids", {2}}}, true},
        {"no layers next to layer 1", JobType::SAM3_TRACK, Json::object(), JobType::SAM3_TRACK, {{"layer_ids", {1}}}, true},
        {"two exports", JobType::EXPORT, {{"selected_layer_ids", {1}}}, JobType::EXPORT, {{"selected_layer_ids", {2}}}, false},
        {"other kind", JobType::SAM3_TRACK, {{"layer_ids", {1}}}, JobType::MEMATTE_ALPHA, {{"layer_ids", {1}}}, true},
        {"same layers given two ways", JobType::MEMATTE_ALPHA, {{"layer_ids", {3}}}, JobType::MEMATTE_ALPHA, {{"layer_id", "3"}}, false},
    };
    for (const Case& c : cases) {
        GPUWorkline q;
        ASSERT_TRUE(q.submit(job(c.type_a, "clip", c.params_a))) << c.what;
        EXPECT_EQ(q.submit(job(c.type_b, "clip", c.params_b)), c.second_accepted) << c.what;
    }
}

// The number is handed out only on acceptance, so the refused job in the middle uses none up and
// the next accepted job gets 2, not 3.
TEST_F(SubmitTest, AcceptanceNumbersHaveNoGaps) {
    JobPtr a = job(JobType::EXPORT, "clip");
    JobPtr dup = job(JobType::EXPORT, "clip");
    JobPtr b = job(JobType::EXPORT, "other");
    ASSERT_TRUE(q_.submit(a));
    ASSERT_FALSE(q_.submit(dup));
    ASSERT_TRUE(q_.submit(b));
    EXPECT_EQ(a->accepted(), 1);
    EXPECT_EQ(dup->accepted(), 0);
    EXPECT_EQ(b->accepted(), 2);
    EXPECT_TRUE(logged("Job queued [" + b->id + "]: export for 'other'"));
}

// A pending preview of the same target is dropped in favour of the new one, not treated as a
// reason to refuse it. Different keys in one clip are different targets, so the first three can
// wait together.
TEST_F(SubmitTest, PreviewReplacesPendingPreviewsOfTheSameTarget) {
    JobPtr same_key = job(JobType::SEG_PREVIEW, "clip", {{"_preview_key", "k1"}});
    JobPtr other_key = job(JobType::SEG_PREVIEW, "clip", {{"_preview_key", "k2"}});
    JobPtr other_clip = job(JobType::SEG_PREVIEW, "other", {{"_preview_key", "k9"}});
    for (const JobPtr& j : {same_key, other_key, other_clip}) ASSERT_TRUE(q_.submit(j));
    // Held on purpose: replacing a job must also clear its hold mark, or the id would stay listed
    // as held after the job is gone.
    q_.hold(same_key->id);

    JobPtr keyed = job(JobType::SEG_PREVIEW, "clip", {{"_preview_key", "k1"}});
    EXPECT_TRUE(q_.submit(keyed));
    EXPECT_EQ(same_key->status(), JobStatus::CANCELLED);
    EXPECT_FALSE(q_.is_held(same_key->id));
    // The new preview goes to the end and does not take over the replaced one's place.
    EXPECT_EQ(ids(q_.queue_snapshot()), (std::vector<std::string>{other_key->id, other_clip->id, keyed->id}));
    // Replaced previews leave no trace in history, though their status is CANCELLED.
    EXPECT_TRUE(q_.history_snapshot().empty());
    EXPECT_TRUE(logged("Preview job [" + same_key->id + "] replaced by [" + keyed->id + "] (seg_preview)"));

    // A preview without a key replaces every pending preview of its clip, whatever their keys.
    JobPtr keyless = job(JobType::SEG_PREVIEW, "clip");
    EXPECT_TRUE(q_.submit(keyless));
    // The other clip's preview stays, since without a key the match goes by clip.
    EXPECT_EQ(ids(q_.queue_snapshot()), (std::vector<std::string>{other_clip->id, keyless->id}));
    EXPECT_EQ(other_key->status(), JobStatus::CANCELLED);
    EXPECT_EQ(keyed->status(), JobStatus::CANCELLED);
}

// A running job cannot simply be taken out of the queue. It gets a cancel request and remains
// RUNNING until it is finished through the queue, so both running jobs are still counted
// afterwards.
TEST_F(SubmitTest, PreviewAsksTheRunningPreviewOfItsTargetToStop) {
    JobPtr running = run(JobType::SEG_PREVIEW, "clip", {{"_preview_key", "k"}});
    JobPtr unrelated = run(JobType::SEG_PREVIEW, "clip", {{"_preview_key", "other"}});
    JobPtr fresh = job(JobType::SEG_PREVIEW, "clip", {{"_preview_key", "k"}});
    EXPECT_TRUE(q_.submit(fresh));
    EXPECT_TRUE(running->is_cancelled());
    EXPECT_EQ(running->cancel_reason(), "superseded by a newer job");
    EXPECT_EQ(running->status(), JobStatus::RUNNING);
    EXPECT_EQ(q_.running_count(), 2u);
    // Same clip but another key, so it is a different target and must be left alone.
    EXPECT_FALSE(unrelated->is_cancelled());
    EXPECT_TRUE(logged("Cancelled running preview [" + running->id + "] for new [" + fresh->id + "] (seg_preview)"));
}

// With auto-start off, an accepted job is put on hold at once but still counts as QUEUED. Previews
// and jobs with a true-like "_transient_preview" are exempt; a flag of 0 counts as false, so that
// export is held.
TEST_F(SubmitTest, AutoStartOffHoldsOrdinaryJobsOnly) {
    tsy::queue_settings::set_queue_auto_start_enabled(false);
    struct Case {
        const char* what;
        JobType type;
        Json params;
        bool held;
    };
    const Case cases[] = {
        {"matting job", JobType::MEMATTE_ALPHA, Json::object(), true},
        {"transient job", JobType::SAM3_TRACK, {{"_transient_preview", true}}, false},
        {"false-like transient flag", JobType::EXPORT, {{"_transient_preview", 0}}, true},
        {"preview", JobType::SEG_PREVIEW, Json::object(), false},
    };
    for (const Case& c : cases) {
        // Each case gets its own clip, so no job here is refused or replaced because of another.
        JobPtr j = job(c.type, "clip-" + std::string(c.what), c.params);
        ASSERT_TRUE(q_.submit(j)) << c.what;
        EXPECT_EQ(q_.is_held(j->id), c.held) << c.what;
        EXPECT_EQ(j->status(), JobStatus::QUEUED) << c.what;
    }
    // The setting is read at each submission, so switching it back on applies to the next job
    // without a new queue.
    tsy::queue_settings::set_queue_auto_start_enabled(true);
    JobPtr later = job(JobType::MEMATTE_ALPHA, "later");
    ASSERT_TRUE(q_.submit(later));
    EXPECT_FALSE(q_.is_held(later->id));
}

TEST_F(SubmitTest, AcceptedJobSupersedesFailedHistoryOfTheSameWork) {
    // Built in an order in which none of them supersedes another.
    JobPtr done = run(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {2, 3}}});
    // Finished first on purpose: submitted after the failures, its layers {2, 3} would overlap
    // both {1, 2} and {3, 4} and mark them already.
    ASSERT_TRUE(q_.complete_job(done));
    JobPtr f1 = run(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {1, 2}}});
    q_.fail_job(f1, "e1");
    JobPtr f2 = run(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {3, 4}}});
    q_.fail_job(f2, "e2");
    JobPtr elsewhere = run(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {7}}});
    q_.fail_job(elsewhere, "e3");
    for (const JobPtr& j : {f1, f2, elsewhere}) ASSERT_FALSE(j->superseded());

    // Layer 2 is shared with f1 and layer 3 with f2, so both are superseded. Layer 7 is not
    // touched, and the completed job is left unmarked despite having exactly the same layers.
    ASSERT_TRUE(q_.submit(job(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {2, 3}}})));
    EXPECT_TRUE(f1->superseded());
    EXPECT_TRUE(f2->superseded());
    EXPECT_FALSE(done->superseded());
    EXPECT_FALSE(elsewhere->superseded());
}

TEST_F(SubmitTest, BadRangeOnAnOldFailureDoesNotUndoTheAcceptance) {
    // Three numbers do not make a range with two ends. Such a record in history must not cost a
    // new job its place: submit() still returns true and the job is pending.
    JobPtr f = run(JobType::MEMATTE_ALPHA, "clip", {{"_matte_regenerate_frames", {1, 2, 3}}});
    q_.fail_job(f, "e");
    JobPtr fresh = job(JobType::MEMATTE_ALPHA, "clip", {{"_matte_regenerate_frames", {0, 5}}});
    EXPECT_TRUE(q_.submit(fresh));
    EXPECT_EQ(q_.pending_count(), 1u);
}

// Holding does not move a job. next_job() passes over held jobs and only looks, without removing
// anything, so a is first again as soon as it is released.
TEST_F(HoldTest, HeldJobsKeepTheirPlaceAndNextJobPassesThem) {
    EXPECT_EQ(q_.next_job(), nullptr);
    JobPtr a = job(JobType::EXPORT, "a");
    JobPtr b = job(JobType::EXPORT, "b");
    ASSERT_TRUE(q_.submit(a));
    ASSERT_TRUE(q_.submit(b));
    q_.hold(a->id);
    EXPECT_EQ(q_.next_job(), b);
    q_.hold(b->id);
    EXPECT_EQ(q_.next_job(), nullptr);
    // Held jobs still count as pending but not as runnable, so has_pending() alone does not tell
    // whether there is something to start.
    EXPECT_TRUE(q_.has_pending());
    EXPECT_FALSE(q_.has_runnable());
    q_.unhold(a->id);
    EXPECT_EQ(q_.next_job(), a);
    // Unknown ids are accepted without an error, and both calls are still logged.
    q_.hold("nosuchid");
    q_.unhold("nosuchid");
    q_.unhold("nosuchid");  // not held: no error
    EXPECT_FALSE(q_.is_held("nosuchid"));
    EXPECT_TRUE(logged("Job held [nosuchid]"));
    EXPECT_TRUE(logged("Job unheld [nosuchid]"));
}

// Pausing affects what may start, not what may be submitted, and the waiting order is the same
// after resuming.
TEST_F(HoldTest, PauseStopsNextJobUntilResume) {
    JobPtr a = job(JobType::EXPORT, "a");
    JobPtr b = job(JobType::EXPORT, "b");
    ASSERT_TRUE(q_.submit(a));
    ASSERT_TRUE(q_.submit(b));
    q_.pause();
    q_.pause();
    EXPECT_TRUE(q_.paused());
    EXPECT_EQ(q_.next_job(), nullptr);
    EXPECT_FALSE(q_.has_runnable());
    EXPECT_TRUE(q_.has_pending());
    EXPECT_TRUE(q_.submit(job(JobType::EXPORT, "c")));  // submission goes on while paused
    q_.resume();
    q_.resume();
    EXPECT_EQ(q_.next_job(), a);
    EXPECT_TRUE(q_.has_runnable());
    const auto msgs = lines(Level::info);
    // Repeated calls change nothing further but are logged each time.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Job queue paused"), 2);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Job queue resumed"), 2);
}

// A job returned by next_job() is still pending and can be held, cancelled or replaced before it
// is started, so start_job() tests everything again. A refusal returns false and must leave the
// record, the counts and the log as they were.
TEST_F(StartTest, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(GPUWorkline&, const JobPtr&)> before;
    };
    // Each action runs between submit and start. In "replaced preview" the new keyless preview of
    // the same clip pushes the job out; in "status changed" the job is refused because it is no
    // longer QUEUED.
    const Case cases[] = {
        {"held", [](GPUWorkline& q, const JobPtr& j) { q.hold(j->id); }},
        {"paused", [](GPUWorkline& q, const JobPtr&) { q.pause(); }},
        {"removed", [](GPUWorkline& q, const JobPtr& j) { q.remove_job(j->id); }},
        {"cancelled", [](GPUWorkline& q, const JobPtr& j) { q.cancel_job(j, "user"); }},
        {"replaced preview",
         [](GPUWorkline& q, const JobPtr&) { q.submit(GPUJob::make(JobType::SEG_PREVIEW, "clip")); }},
        {"status changed", [](GPUWorkline&, const JobPtr& j) { j->set_status(JobStatus::FAILED); }},
        {"already started", [](GPUWorkline& q, const JobPtr& j) { q.start_job(j); }},
        {"never submitted", nullptr},
    };
    for (const Case& c : cases) {
        GPUWorkline q;
        JobPtr j = job(JobType::SEG_PREVIEW, "clip");
        // The last case has no action and is not submitted at all, so the queue does not know the
        // record.
        if (c.before) {
            ASSERT_TRUE(q.submit(j)) << c.what;
            c.before(q, j);
        }
        // Taken after the action, because cancelling or starting has already changed some of these
        // values; only the refused start is being measured.
        const JobStatus status = j->status();
        const double started = j->started_at();
        const std::size_t pending = q.pending_count(), running = q.running_count();
        // Drops the lines written by the submit and the action, so that any line left must come
        // from the refused start.
        logs_.clear();
        EXPECT_FALSE(q.start_job(j)) << c.what;
        EXPECT_EQ(j->status(), status) << c.what;
        EXPECT_EQ(j->started_at(), started) << c.what;
        EXPECT_EQ(q.pending_count(), pending) << c.what;
        EXPECT_EQ(q.running_count(), running) << c.what;
        EXPECT_TRUE(lines().empty()) << c.what;
    }
}

// A refused start keeps the hold, so the caller can release the job and try again with the same
// record.
TEST_F(StartTest, HeldJobStartsOnceReleased) {
    JobPtr j = job(JobType::EXPORT, "clip");
    ASSERT_TRUE(q_.submit(j));
    q_.hold(j->id);
    EXPECT_FALSE(q_.start_job(j));
    EXPECT_TRUE(q_.is_held(j->id));
    q_.unhold(j->id);
    EXPECT_TRUE(q_.start_job(j));
    EXPECT_FALSE(q_.is_held(j->id));
}

// The logged wait counts from creation, not from submission: created at 5000, submitted at 5080
// and started at 5090 gives 90.0s, where counting from submission would give 10.0s.
TEST_F(StartTest, StartMovesTheJobAndLogsItsWaitSinceCreation) {
    now_ = 5000.0;
    JobPtr j = job(JobType::MEMATTE_ALPHA, "shot");
    now_ = 5080.0;
    ASSERT_TRUE(q_.submit(j));
    now_ = 5090.0;
    ASSERT_TRUE(q_.start_job(j));
    EXPECT_EQ(j->status(), JobStatus::RUNNING);
    EXPECT_EQ(j->started_at(), 5090.0);
    EXPECT_EQ(q_.pending_count(), 0u);
    EXPECT_EQ(q_.running_jobs(), std::vector<JobPtr>{j});
    EXPECT_TRUE(logged("Job started [" + j->id + "]: mematte_alpha for 'shot' (queued 90.0s)"));
    // A second job may start while the first runs: one at a time is the worker's rule.
    JobPtr k = job(JobType::EXPORT, "shot");
    ASSERT_TRUE(q_.submit(k));
    EXPECT_TRUE(q_.start_job(k));
    EXPECT_EQ(q_.running_count(), 2u);
}

// Lookups on an empty queue answer with nullptr or false and do not throw.
TEST_F(ViewTest, NewQueueIsEmpty) {
    EXPECT_FALSE(q_.paused());
    EXPECT_FALSE(q_.has_pending());
    EXPECT_FALSE(q_.in_flight());
    EXPECT_FALSE(q_.has_runnable());
    EXPECT_EQ(q_.current_job(), nullptr);
    EXPECT_EQ(q_.running_count(), 0u);
    EXPECT_EQ(q_.pending_count(), 0u);
    EXPECT_TRUE(q_.queue_snapshot().empty());
    EXPECT_TRUE(q_.history_snapshot().empty());
    EXPECT_TRUE(q_.all_jobs_snapshot().empty());
    EXPECT_TRUE(q_.running_jobs().empty());
    EXPECT_EQ(q_.find_job_by_id("deadbeef"), nullptr);
    // Even a record that cannot be read matches nothing when there is nothing to match.
    EXPECT_FALSE(q_.holds(UNREADABLE_QUEUE));
}

// Walks one queue through all three places a job can be in. Every export has its own clip, since
// exports of one clip would be refused as duplicates.
TEST_F(ViewTest, CurrentJobSnapshotsAndLookups) {
    JobPtr h1 = run(JobType::EXPORT, "h1");
    ASSERT_TRUE(q_.complete_job(h1));
    JobPtr h2 = run(JobType::EXPORT, "h2");
    q_.fail_job(h2, "x");
    JobPtr a = run(JobType::EXPORT, "a");
    JobPtr b = run(JobType::EXPORT, "b");
    JobPtr q1 = job(JobType::EXPORT, "q1");
    JobPtr q2 = job(JobType::EXPORT, "q2");
    ASSERT_TRUE(q_.submit(q1));
    ASSERT_TRUE(q_.submit(q2));
    q_.hold(q1->id);
    q_.hold(q2->id);
    EXPECT_FALSE(q_.has_runnable());
    EXPECT_TRUE(q_.in_flight());
    // With two jobs running, the one started first is the current job; once it completes, the next
    // one takes over.
    EXPECT_EQ(q_.current_job(), a);
    // Running jobs come first, then pending ones, then history, each in the order they got there.
    // Held jobs keep their place among the pending.
    EXPECT_EQ(ids(q_.all_jobs_snapshot()), (std::vector<std::string>{a->id, b->id, q1->id, q2->id, h1->id, h2->id}));
    EXPECT_EQ(q_.find_job_by_id(q1->id), q1);  // the live record
    EXPECT_EQ(q_.find_job_by_id(h2->id), h2);
    ASSERT_TRUE(q_.complete_job(a));
    EXPECT_EQ(q_.current_job(), b);
    ASSERT_TRUE(q_.complete_job(b));
    // No job is current when nothing runs, although in_flight() still answers true because of the
    // two held jobs.
    EXPECT_EQ(q_.current_job(), nullptr);
    EXPECT_TRUE(q_.in_flight());  // held jobs are in flight
    q_.unhold(q1->id);
    ASSERT_TRUE(q_.start_job(q1));
    // The lookup finds the same record after it has moved from pending to running.
    EXPECT_EQ(q_.find_job_by_id(q1->id), q1);
    EXPECT_EQ(q_.running_jobs(), std::vector<JobPtr>{q1});
}

}  // namespace queue_test
}  // namespace wl_test
