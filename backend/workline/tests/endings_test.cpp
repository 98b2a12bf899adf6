/*
 * Pins how a running job ends: completed, failed or cancelled, and what follows in the history,
 * the log, the telemetry calls and the user callbacks. The first ending wins; the job is recorded
 * before its callback runs, and a callback may use the queue again or throw without harm to the
 * record. A lost device context also pauses the queue and raises an alarm. Most cases share q_ and
 * its test clock, others build a fresh GPUWorkline for an empty history, and two run real threads
 * against it.
 */
#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

#include "test_support.h"

#include "backend/base/core/errors.h"

namespace wl_test {
namespace endings_test {

using Level = tsy::logging::Level;
using EndingTest = QueueTest;
using HistoryTest = QueueTest;

// Has to match the queue's log message word for word, as the tests look it up both to prove the
// alarm and to prove its absence.
const std::string ALARM =
    "GPU driver failure - job queue paused by the worker; no queued job will start until the machine is restarted";

TEST_F(EndingTest, CompletionRecordsTimesLogsAndNotifies) {
    std::vector<std::string> completed;
    q_.on_completion = [&](const std::string& clip) { completed.push_back(clip); };
    JobPtr j = run(JobType::MEMATTE_ALPHA, "shot");
    now_ = 1012.5;
    EXPECT_TRUE(q_.complete_job(j));
    EXPECT_EQ(j->status(), JobStatus::COMPLETED);
    EXPECT_EQ(j->finished_at(), 1012.5);
    EXPECT_EQ(q_.running_count(), 0u);
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{j});
    EXPECT_TRUE(logged("Job completed [" + j->id + "]: mematte_alpha for 'shot' in 12.5s"));
    // Telemetry gets the kind and the seconds run: started at 1000.0 and ended at 1012.5 gives
    // 12.5.
    EXPECT_EQ(calls_, std::vector<std::string>{"note_duration mematte_alpha 12.5"});
    EXPECT_EQ(completed, std::vector<std::string>{"shot"});
}

// The wall clock stepped while a job waited or ran (an NTP step, a host brought back a
// day): how long it waited and ran is told by the steady clock, while the record keeps its
// wall-clock times.
TEST_F(EndingTest, DurationsStandOnTheSteadyClockWhenTheWallClockSteps) {
    struct Case {
        double step_while_queued;
        double step_while_running;
    };
    // Steps in seconds, back and forward, before and during the run. In the last case the wall
    // clock reads 87430.0 at the start and -2557.5 at the end, so a duration taken from it would
    // be negative; the steady clock still gives 12.5.
    for (const Case c : {Case{0, -3600}, Case{0, 3600}, Case{-86400, 0}, Case{86400, -90000}}) {
        SCOPED_TRACE(::testing::Message() << c.step_while_queued << " then " << c.step_while_running);
        // Every round shares q_ and its clocks, so both are put back before the job is submitted.
        stepped_ = 0;
        now_ = 1000.0;
        JobPtr j = job(JobType::MEMATTE_ALPHA, "shot");
        ASSERT_TRUE(q_.submit(j));
        stepped_ += c.step_while_queued;
        now_ = 1030.0;
        ASSERT_TRUE(q_.start_job(j));
        // The record follows the stepped wall clock, while the 30.0s of waiting in the log is
        // 1030.0 less 1000.0 on the steady clock.
        EXPECT_EQ(j->started_at(), 1030.0 + stepped_);
        stepped_ += c.step_while_running;
        now_ = 1042.5;
        calls_.clear();
        ASSERT_TRUE(q_.complete_job(j));
        EXPECT_EQ(j->finished_at(), 1042.5 + stepped_);
        EXPECT_TRUE(logged("Job started [" + j->id + "]: mematte_alpha for 'shot' (queued 30.0s)"));
        EXPECT_TRUE(logged("Job completed [" + j->id + "]: mematte_alpha for 'shot' in 12.5s"));
        EXPECT_EQ(calls_, std::vector<std::string>{"note_duration mematte_alpha 12.5"});
    }
    // A job ended at the completion boundary by a cancel says the same.
    stepped_ = 0;
    JobPtr k = run(JobType::SAM3_TRACK, "shot");
    k->request_cancel("user");
    // The wall clock goes back an hour while the steady clock moves on by 3 seconds, and the log
    // must say 3.0s.
    stepped_ = -3600;
    now_ += 3.0;
    EXPECT_FALSE(q_.complete_job(k));
    EXPECT_TRUE(logged("Job cancelled at completion boundary [" + k->id + "]: sam3_track for 'shot' (3.0s)"));
}

TEST_F(EndingTest, CancelRequestedBeforeCompletionWins) {
    bool notified = false;
    q_.on_completion = [&](const std::string&) { notified = true; };
    JobPtr j = run(JobType::SAM3_TRACK, "shot");
    j->request_cancel("user");
    now_ = 1003.0;
    // False tells the worker that its finished work was not accepted as completed.
    EXPECT_FALSE(q_.complete_job(j));
    EXPECT_EQ(j->status(), JobStatus::CANCELLED);
    EXPECT_TRUE(logged("Job cancelled at completion boundary [" + j->id + "]: sam3_track for 'shot' (3.0s)"));
    // A cancelled run is kept out of the duration telemetry and does not reach on_completion, even
    // though its work had finished.
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(notified);
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{j});
}

TEST_F(EndingTest, TransientPreviewsLeaveNoHistoryUnlessTheyFail) {
    const Json transient = {{"_transient_preview", true}};
    JobPtr done = run(JobType::SEG_PREVIEW, "a", transient);
    ASSERT_TRUE(q_.complete_job(done));
    JobPtr stopped = run(JobType::SEG_PREVIEW, "b", transient);
    // A cancelled preview is dropped just like a completed one.
    q_.mark_cancelled(stopped);
    EXPECT_TRUE(q_.history_snapshot().empty());
    JobPtr failed = run(JobType::SEG_PREVIEW, "c", transient);
    q_.fail_job(failed, "x");
    // Only the failure is kept, so that its error can still be seen.
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{failed});
}

TEST_F(EndingTest, FailureRecordsTheErrorAndNotifies) {
    std::vector<std::string> errors;
    q_.on_error = [&](const std::string& clip, const std::string& e) { errors.push_back(clip + ": " + e); };
    JobPtr j = run(JobType::VOID_CLEANUP, "shot");
    now_ = 1001.0;
    // The percent sign must reach the status, the log and the callback unchanged, so the error
    // text may never serve as a format string.
    q_.fail_job(j, "100% broken");
    EXPECT_EQ(j->status(), JobStatus::FAILED);
    EXPECT_EQ(j->error_message(), "100% broken");
    EXPECT_EQ(j->finished_at(), 1001.0);
    EXPECT_EQ(q_.history_snapshot(), std::vector<JobPtr>{j});
    EXPECT_TRUE(logged("Job failed [" + j->id + "]: void_cleanup for 'shot': 100% broken"));
    EXPECT_FALSE(q_.paused());
    // An ordinary failure makes no outside call: its run time is not noted as a duration, and no
    // dump or driver report follows.
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(errors, std::vector<std::string>{"shot: 100% broken"});
}

// Only the first of two endings counts: the worker that reports a completed job again as
// failed (or any second ending) must not record it twice or change its outcome.
TEST_F(EndingTest, SecondEndingOfAJobIsIgnored) {
    struct Case {
        const char* what;
        std::function<void(GPUWorkline&, const JobPtr&)> first, second;
        // The status that the first ending gives and the second must leave alone.
        JobStatus status;
    };
    auto complete = [](GPUWorkline& q, const JobPtr& j) { q.complete_job(j); };
    auto fail = [](GPUWorkline& q, const JobPtr& j) { q.fail_job(j, "late"); };
    auto cancelled = [](GPUWorkline& q, const JobPtr& j) { q.mark_cancelled(j); };
    const Case cases[] = {
        {"complete then fail", complete, fail, JobStatus::COMPLETED},
        {"complete then complete", complete, complete, JobStatus::COMPLETED},
        {"fail then complete", fail, complete, JobStatus::FAILED},
        {"fail then fail", fail, fail, JobStatus::FAILED},
        {"complete then mark cancelled", complete, cancelled, JobStatus::COMPLETED},
        {"mark cancelled then fail", cancelled, fail, JobStatus::CANCELLED},
    };
    for (const Case& c : cases) {
        // A fresh queue for each pair, so that the history must hold exactly this one job, once.
        GPUWorkline q;
        int errors = 0, completions = 0;
        q.on_error = [&](const std::string&, const std::string&) { ++errors; };
        q.on_completion = [&](const std::string&) { ++completions; };
        JobPtr j = job(JobType::MEMATTE_ALPHA, "clip");
        ASSERT_TRUE(q.submit(j));
        ASSERT_TRUE(q.start_job(j));
        c.first(q, j);
        // Outcome and callback counts are taken between the two endings; whatever changes after
        // this comes from the second one.
        const double finished = j->finished_at();
        const int errors_before = errors, completions_before = completions;
        // Time moves on so that a second stamp of the end time would differ from the first.
        now_ += 5.0;
        logs_.clear();
        c.second(q, j);
        EXPECT_EQ(j->status(), c.status) << c.what;
        EXPECT_EQ(j->finished_at(), finished) << c.what;
        EXPECT_EQ(q.history_snapshot(), std::vector<JobPtr>{j}) << c.what;
        EXPECT_EQ(errors, errors_before) << c.what;
        EXPECT_EQ(completions, completions_before) << c.what;
        const auto warnings = lines(Level::warning);
        // The ignored ending is not silent: it leaves exactly one warning, which names the job.
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        EXPECT_NE(warnings[0].find("not running [" + j->id + "]"), std::string::npos) << warnings[0];
    }
}

TEST_F(EndingTest, EndingANeverStartedJobOnlyLogs) {
    JobPtr j = job(JobType::EXPORT, "clip");
    ASSERT_TRUE(q_.submit(j));
    // A job that is still queued cannot be ended: the call returns false and the job keeps its
    // place in the queue.
    EXPECT_FALSE(q_.complete_job(j));
    q_.fail_job(j, "x");
    EXPECT_EQ(j->status(), JobStatus::QUEUED);
    // The refused failure must not leave its text on the job either.
    EXPECT_EQ(j->error_message(), std::nullopt);
    EXPECT_EQ(q_.queue_snapshot(), std::vector<JobPtr>{j});
    EXPECT_TRUE(q_.history_snapshot().empty());
    EXPECT_EQ(lines(Level::warning).size(), 2u);
}

TEST_F(EndingTest, FailingCallbacksAndTelemetryAreCaughtAndLogged) {
    bool completion_seen = false;
    // Makes the outside calls throw, so that completion and failure each meet a broken telemetry
    // call as well as a broken callback.
    detail::ScopedOutsideCalls broken{{
        .note_duration = [](std::string_view, double) { throw std::runtime_error("telemetry down"); },
        .dump_recent = [](std::string_view) { throw std::runtime_error("no dump"); },
    }};
    q_.on_completion = [&](const std::string&) {
        // Set before the throw, so it proves that the callback was reached and not merely that
        // nothing escaped.
        completion_seen = true;
        throw std::runtime_error("ui gone");
    };
    q_.on_error = [](const std::string&, const std::string&) { throw std::runtime_error("ui gone too"); };

    JobPtr ok = run(JobType::MEMATTE_ALPHA, "a");
    EXPECT_TRUE(q_.complete_job(ok));
    EXPECT_TRUE(completion_seen);  // a failing telemetry note does not skip the callback
    q_.fail_job(ok, "the worker saw the callback's error");  // what a worker would do next
    EXPECT_EQ(ok->status(), JobStatus::COMPLETED);

    JobPtr bad = run(JobType::MEMATTE_ALPHA, "b");
    // The hardest path: the dump and the error callback both throw, yet the job must be recorded,
    // the queue paused and nothing passed on to the worker.
    EXPECT_NO_THROW(q_.fail_job(bad, tsy::GPUContextLostError("CUDA error: an illegal memory access was encountered")));
    EXPECT_TRUE(q_.paused());
    EXPECT_EQ(q_.history_snapshot(), (std::vector<JobPtr>{ok, bad}));
    for (const char* fragment : {"telemetry down", "ui gone", "no dump", "ui gone too"})
        EXPECT_TRUE(logs_.contains(fragment)) << fragment;
}

// Only the device layer's lost-context error pauses the queue: a failure whose text holds
// a driver's fatal phrase (a folder named after one, a message quoting one) is an ordinary
// failure, and the jobs after it run.
TEST_F(EndingTest, OnlyALostDeviceContextPausesTheQueueNeverTheText) {
    struct Case {
        const char* name;
        std::function<void(GPUWorkline&, const JobPtr&)> fail;
        bool pauses;
    };
    // The folder names hold two driver phrases, so a search of the message text would wrongly
    // pause the queue.
    const std::string in_path = "cannot read /shots/misaligned address/device-side assert/plate.0001.png";
    const Case cases[] = {
        {"a path that holds fatal phrases", [&](GPUWorkline& q, const JobPtr& j) { q.fail_job(j, in_path); }, false},
        {"an ordinary error quoting a driver", [](GPUWorkline& q, const JobPtr& j) {
             // The same words as in a real device error but under another exception type; the type
             // decides, not the text.
             q.fail_job(j, tsy::ValueError("CUDA error: an illegal memory access was encountered"));
         }, false},
        {"a failure told by its text only", [](GPUWorkline& q, const JobPtr& j) {
             q.fail_job(j, "Xid 79: GPU has fallen off the bus");
         }, false},
        {"the device layer's error", [](GPUWorkline& q, const JobPtr& j) {
             q.fail_job(j, tsy::GPUContextLostError("CUDA error: unspecified launch failure"));
         }, true},
        {"the device layer's error nested in another", [](GPUWorkline& q, const JobPtr& j) {
             try {
                 try {
                     throw tsy::GPUContextLostError("CUDA error: an illegal memory access was encountered");
                 } catch (...) {
                     // The lost-context error now sits inside an EngineError. A check of the outer
                     // type alone would miss it, so fail_job has to look through the nested
                     // exceptions.
                     std::throw_with_nested(tsy::EngineError("tracking failed"));
                 }
             } catch (const std::exception& e) {
                 q.fail_job(j, e);
             }
         }, true},
        {"a lost device told by the worker", [](GPUWorkline& q, const JobPtr& j) { q.fail_job(j, "lost", true); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left the shared queue paused.
        q_.resume();
        JobPtr j = run(JobType::SAM3_TRACK, c.name);
        EXPECT_NO_THROW(c.fail(q_, j));
        EXPECT_EQ(j->status(), JobStatus::FAILED);
        EXPECT_EQ(q_.paused(), c.pauses);
        JobPtr next = job(JobType::EXPORT, std::string(c.name) + " next");
        ASSERT_TRUE(q_.submit(next));
        // The pause shows in its effect: next_job offers the waiting job only when the failure did
        // not pause the queue.
        EXPECT_EQ(q_.next_job() == next, !c.pauses);
        q_.resume();
        if (q_.next_job() == next) {
            ASSERT_TRUE(q_.start_job(next));
        }
        // Ends the follow-up job, since one left in the queue would be offered first in the next
        // round and spoil its check.
        q_.complete_job(next);
    }
}

TEST_F(EndingTest, GpuFatalFailurePausesOnceAndRaisesTheAlarmInOrder) {
    std::vector<std::string> order;
    detail::ScopedOutsideCalls watch{{
        .dump_recent = [&](std::string_view r) {
            // Notes whether the alarm is already in the log when the dump is asked for, which ties
            // the log line into the order of the calls.
            order.push_back(std::string(logs_.contains(ALARM) ? "after alarm: " : "before alarm: ") + "dump " +
                            std::string(r));
        },
        .driver_failed = [&](std::string_view d) { order.push_back("driver " + std::string(d)); },
    }};
    q_.on_error = [&](const std::string& clip, const std::string&) { order.push_back("on_error " + clip); };
    JobPtr waiting = job(JobType::EXPORT, "w");
    JobPtr a = run(JobType::SAM3_TRACK, "a");
    ASSERT_TRUE(q_.submit(waiting));
    q_.fail_job(a, tsy::GPUContextLostError("Xid 79: GPU has fallen off the bus"));
    EXPECT_TRUE(q_.paused());
    // A job is waiting, so the null comes from the pause and not from an empty queue.
    EXPECT_EQ(q_.next_job(), nullptr);
    // The order is alarm line, dump, driver report, then on_error. The user callback comes last,
    // when the machine-level steps are already done.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "after alarm: dump job " + a->id + " sam3_track",
                         "driver job " + a->id + " sam3_track: Xid 79: GPU has fallen off the bus",
                         "on_error a",
                     }));
    // The alarm takes the place of the ordinary pause message.
    EXPECT_FALSE(logged("Job queue paused"));

    q_.resume();
    JobPtr b = run(JobType::SAM3_TRACK, "b");
    // Pausing leaves the running job alone, so b can still fail on a queue that is already paused.
    q_.pause();
    order.clear();
    logs_.clear();
    q_.fail_job(b, tsy::GPUContextLostError("GPU has fallen off the bus"));
    EXPECT_EQ(order, std::vector<std::string>{"on_error b"});  // already paused: no second alarm
    EXPECT_FALSE(logged(ALARM));
}

TEST_F(EndingTest, FailureIsSupersededByNewerSameWorkOnly) {
    // The failing job regenerates frames 0-9 of layer 1. The other job's layer set differs
    // from {1}, so submission takes it next to the running one.
    struct Case {
        const char* what;
        Json other_params;
        // Gives the other job the failing job's acceptance number, which submission itself would
        // not do.
        bool equal_number;
        bool superseded;
    };
    const Case cases[] = {
        {"newer job sharing layer 1, touching range", {{"layer_ids", {1, 2}}, {"_matte_regenerate_frames", {9, 20}}}, false, true},
        {"newer job without a range", {{"layer_ids", {1, 2}}}, false, true},
        {"equal acceptance number", {{"layer_ids", {1, 2}}}, true, false},
        {"disjoint range", {{"layer_ids", {1, 2}}, {"_matte_regenerate_frames", {10, 20}}}, false, false},
        {"other layers", {{"layer_ids", {2}}}, false, false},
    };
    for (const Case& c : cases) {
        GPUWorkline q;
        JobPtr failing = job(JobType::MEMATTE_ALPHA, "clip", {{"layer_ids", {1}}, {"_matte_regenerate_frames", {0, 9}}});
        ASSERT_TRUE(q.submit(failing));
        ASSERT_TRUE(q.start_job(failing));
        JobPtr other = job(JobType::MEMATTE_ALPHA, "clip", c.other_params);
        ASSERT_TRUE(q.submit(other)) << c.what;
        if (c.equal_number) other->set_accepted(failing->accepted());
        q.fail_job(failing, "x");
        EXPECT_EQ(failing->superseded(), c.superseded) << c.what;
    }
}

// Each callback below calls a queue method. If the queue ran its callbacks with its lock held,
// these calls could deadlock, so a hang here points to that.
TEST_F(EndingTest, CallbacksMayCallBackIntoTheQueue) {
    std::size_t seen_history = 0;
    bool requeued = false, progress_seen = false, warned = false;
    q_.on_completion = [&](const std::string&) {
        seen_history = q_.history_snapshot().size();
        q_.submit(job(JobType::EXPORT, "follow-up"));
    };
    q_.on_error = [&](const std::string&, const std::string&) {
        // The newest history entry is the job that just failed, which also shows that it is
        // recorded before on_error runs.
        requeued = q_.requeue(q_.history_snapshot().back()->id);
    };
    q_.on_progress = [&](const std::string&, std::int64_t, std::int64_t, const Json&) {
        progress_seen = q_.running_count() == 1;
    };
    q_.on_warning = [&](const std::string&) {
        q_.pause();
        warned = q_.paused();
    };
    JobPtr a = run(JobType::SAM3_TRACK, "a");
    q_.report_progress("a", 1, 10);
    ASSERT_TRUE(q_.complete_job(a));
    JobPtr b = run(JobType::MEMATTE_ALPHA, "b");
    q_.fail_job(b, "x");
    q_.report_warning("careful");
    EXPECT_TRUE(progress_seen);
    // The completed job was already in the history when its callback looked.
    EXPECT_EQ(seen_history, 1u);
    EXPECT_TRUE(requeued);
    EXPECT_TRUE(warned);
    EXPECT_EQ(ids(q_.queue_snapshot()).size(), 2u);  // the follow-up and the requeued job
}

TEST_F(EndingTest, CancelRacingCompletionEndsOneWayOnly) {
    // Repeated because one round shows only one of the two orders, and which thread gets in first
    // changes from round to round.
    for (int i = 0; i < 300; ++i) {
        GPUWorkline q;
        JobPtr j = job(JobType::SAM3_TRACK, "clip");
        ASSERT_TRUE(q.submit(j));
        ASSERT_TRUE(q.start_job(j));
        // Holds both threads until each has started, which brings the two calls as close together
        // as possible.
        std::latch go(2);
        // A plain bool is enough: only the worker writes it, and it is read after the join.
        bool completed = false;
        std::thread canceller([&] {
            go.arrive_and_wait();
            q.cancel_job(j, "user");
        });
        std::thread worker([&] {
            go.arrive_and_wait();
            completed = q.complete_job(j);
        });
        canceller.join();
        worker.join();
        // Either the cancel landed first (CANCELLED, flag set) or the completion did and
        // the late cancel found nothing running (COMPLETED, flag untouched).
        EXPECT_EQ(j->status(), completed ? JobStatus::COMPLETED : JobStatus::CANCELLED) << i;
        EXPECT_EQ(j->is_cancelled(), !completed) << i;
        EXPECT_EQ(q.history_snapshot(), std::vector<JobPtr>{j}) << i;
        EXPECT_EQ(q.running_count(), 0u) << i;
    }
}

// A reader polls the job while this thread takes it through start, progress, cancel and failure.
// Each value read must be either absent or complete, never a mixture of old and new.
TEST_F(EndingTest, ReadersSeeWholeValuesWhileTheWorkerWrites) {
    // Long texts make a half-written value more likely to show than short ones would.
    const std::string error(200, 'e');
    const Json record = {{"displayed_current", 7}, {"displayed_total", 9}, {"phase", std::string(100, 'p')}};
    for (int i = 0; i < 50; ++i) {
        GPUWorkline q;
        JobPtr j = job(JobType::MEMATTE_ALPHA, "clip");
        ASSERT_TRUE(q.submit(j));
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                const auto e = j->error_message();
                EXPECT_TRUE(!e || *e == error);
                const auto p = j->progress_update();
                EXPECT_TRUE(!p || *p == record);
                const std::string reason = j->cancel_reason();
                // The snapshot is taken only to read the queue's lists while they change; its
                // contents do not matter here.
                EXPECT_TRUE(reason.empty() || reason == "user");
                (void)q.all_jobs_snapshot();
            }
        });
        ASSERT_TRUE(q.start_job(j));
        q.update_progress_by_id(j->id, 1, 2, record);
        q.cancel_job(j, "user");
        // A failure reported after a cancel request stays a failure, unlike a completion, which
        // gives way to the request.
        q.fail_job(j, error);
        // The reader loops until this is set, so it has to come before the join.
        done.store(true);
        reader.join();
        EXPECT_EQ(j->status(), JobStatus::FAILED);
    }
}

// The cases show two caps: 200 entries in all, and 100 failed ones among them. Each case ends 201
// jobs, one more than the history holds, and names the positions that must have gone.
TEST_F(HistoryTest, TrimKeepsNewestWithinBothCaps) {
    struct Case {
        const char* what;
        std::function<bool(int)> failed;  // by position, oldest 0, for 201 endings
        std::set<int> dropped;
    };
    auto range = [](int from, int to) {
        std::set<int> s;
        for (int i = from; i < to; ++i) s.insert(i);
        return s;
    };
    const Case cases[] = {
        {"none failed", [](int) { return false; }, {0}},
        {"150 failed", [](int i) { return i < 150; }, range(0, 50)},
        {"all failed", [](int) { return true; }, range(0, 101)},
        {"100 failed", [](int i) { return i < 200 && i % 2 == 0; }, {1}},
    };
    for (const Case& c : cases) {
        GPUWorkline q;
        std::vector<JobPtr> jobs;
        for (int i = 0; i < 201; ++i) {
            // Each job has a clip of its own, so no job counts as the same work as another.
            JobPtr j = job(i % 3 ? JobType::EXPORT : JobType::VIDEO_EXTRACT, "c" + std::to_string(i));
            ASSERT_TRUE(q.submit(j));
            ASSERT_TRUE(q.start_job(j));
            if (c.failed(i)) q.fail_job(j, "x");
            else if (i % 5 == 0) q.mark_cancelled(j);
            else q.complete_job(j);
            jobs.push_back(j);
        }
        // Built in the order of the endings, so the comparison also proves that trimming keeps the
        // history oldest first.
        std::vector<JobPtr> expected;
        for (int i = 0; i < 201; ++i)
            if (!c.dropped.count(i)) expected.push_back(jobs[i]);
        EXPECT_EQ(q.history_snapshot(), expected) << c.what;
    }
}

TEST_F(HistoryTest, ClearHistoryKeepsFailedJobsInOrder) {
    JobPtr f1 = run(JobType::EXPORT, "1");
    q_.fail_job(f1, "x");
    JobPtr c = run(JobType::EXPORT, "2");
    q_.complete_job(c);
    JobPtr x = run(JobType::EXPORT, "3");
    q_.mark_cancelled(x);
    JobPtr f2 = run(JobType::EXPORT, "4");
    q_.fail_job(f2, "y");
    // Completed and cancelled entries go; failed ones stay and can still be requeued.
    q_.clear_history();
    EXPECT_EQ(q_.history_snapshot(), (std::vector<JobPtr>{f1, f2}));
}

}  // namespace endings_test
}  // namespace wl_test
