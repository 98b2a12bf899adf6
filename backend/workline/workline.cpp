/*
 * Moves jobs through a queue: submit puts them in queue_, start_job claims them into
 * running_jobs_, and complete_job, fail_job or mark_cancelled ends them, usually into history_,
 * from where requeue can bring some back. One mutex, lock_, guards these lists together with held_
 * and paused_, and methods ending in _locked expect the caller to hold it. Cancelling a running
 * job just leaves a request on it; the job stays in running_jobs_ until an ending method is
 * called. User callbacks run after lock_ is released, so they may call back into the queue.
 */
#include "backend/workline/workline.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/workline/queue_settings.h"
#include "backend/base/core/values.h"
#include "backend/workline/outside_calls.h"

namespace tsy::workline {
namespace {

const logging::Logger& log() {
    // Built on first use, so logging does not depend on the order in which static objects of
    // different files are initialised.
    static const logging::Logger logger = logging::get_logger("backend.workline");
    return logger;
}

// The same record, or another record equal to it in every field.
bool same_record(const JobPtr& a, const JobPtr& b) { return a == b || (a && b && *a == *b); }

// The entry found may be a different object with equal fields, since same_record falls back to
// comparing values. No match gives end(), which callers must test before erasing.
template <class Container>
auto find_record(Container& c, const JobPtr& job) {
    return std::find_if(c.begin(), c.end(), [&](const JobPtr& x) { return same_record(x, job); });
}

// Entries are dereferenced without a null check; submit keeps that valid by throwing on a null job
// before anything is queued.
template <class Container>
auto find_id(Container& c, const std::string& job_id) {
    return std::find_if(c.begin(), c.end(), [&](const JobPtr& x) { return x->id == job_id; });
}

// A missing flag or parameters that are not an object mean "not transient". Transient jobs skip
// the auto-start hold and leave no history entry when completed or cancelled, though a failure is
// still recorded.
bool is_transient(const GPUJob& job) {
    const Json& p = job.params;
    if (!p.is_object()) return false;
    auto it = p.find("_transient_preview");
    return it != p.end() && values::truthy(*it);
}

std::string kind_text(const GPUJob& job) { return std::string(value(job.job_type)); }

// "[id]: kind for 'clip'", the part every per-job line shares.
std::string job_part(const GPUJob& job) {
    return "[" + job.id + "]: " + kind_text(job) + " for '" + job.clip_name + "'";
}

// Rethrows the exception being handled to read its text, so it may be called only from inside a
// catch block; with no active exception the bare throw would terminate the program.
std::string exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Runs one step that happens after a job's ending is recorded (telemetry, alarms,
// callbacks). Its failure is logged and goes no further: the ending already stands, and
// an error escaping here would let the worker report the same job again as failed.
template <class F>
void after_ending(const char* what, const GPUJob& job, F&& step) {
    try {
        step();
    } catch (...) {
        log().error("%s failed after job [%s] ended: %s", what, job.id, exception_text());
    }
}

// The object check comes first so that a malformed record is reported with its own content instead
// of as a failed key lookup.
std::int64_t member_int(const Json& record, const char* key) {
    if (!record.is_object()) throw TypeError("progress record is not an object: " + values::repr(record));
    return values::to_int(json_fields::required(record, key));
}

}  // namespace

// --- Submission and start ----------------------------------------------------------------

bool GPUWorkline::submit(const JobPtr& job) {
    // A malformed job throws, whereas a duplicate is an ordinary refusal that returns false. Both
    // checks run before any shared state changes, so a throw here leaves the queue as it was.
    if (!job) throw ValueError("submit: no job");
    if (!job->params.is_object())
        throw TypeError("job parameters must be a JSON object, not " + values::repr(job->params));
    const bool preview = job->job_type == JobType::SEG_PREVIEW;
    bool hold_new = false;
    // The setting is read before lock_ is taken, so the lookup does not keep other threads
    // waiting. Previews and transient jobs skip it and start without a hold.
    if (!preview && !is_transient(*job)) hold_new = !queue_settings::queue_auto_start_enabled();

    std::lock_guard<std::mutex> lock(lock_);
    // Each kind is stamped with the back end it may really use, so a local-only kind never
    // carries a remote label that a later reader could act on.
    if (!job->params.contains("_render_backend")) job->params["_render_backend"] = effective_render_backend(job->job_type);

    // A preview is not refused as a duplicate: the newest request wins. Queued previews for the
    // same target are dropped and running ones are asked to stop. Matches are collected first
    // because erasing from queue_ while looping over it would invalidate the loop's iterators.
    if (preview) {
        std::vector<JobPtr> replaced;
        for (const JobPtr& q : queue_)
            if (detail::same_preview_target(*q, *job)) replaced.push_back(q);
        for (const JobPtr& old : replaced) {
            auto it = std::find(queue_.begin(), queue_.end(), old);
            if (it != queue_.end()) queue_.erase(it);
            // Dropping the hold along with the job keeps stale ids out of held_. The replaced
            // preview gets no history entry.
            held_.erase(old->id);
            old->set_status(JobStatus::CANCELLED);
            log().debug("Preview job [%s] replaced by [%s] (%s)", old->id, job->id, kind_text(*job));
        }
        const std::vector<JobPtr> running = running_jobs_;
        for (const JobPtr& r : running) {
            if (!detail::same_preview_target(*r, *job)) continue;
            // This is a request only. The old preview stays in running_jobs_, possibly beside the
            // new one, until its ending is reported.
            r->request_cancel(CANCEL_SUPERSEDED);
            log().debug("Cancelled running preview [%s] for new [%s] (%s)", r->id, job->id, kind_text(*job));
        }
    } else if (std::optional<std::string> reason = holding_locked(*job)) {
        // The record itself may be the one queued or running: the refusal is said on the
        // submitted record only when it is another one, never written into the live job.
        const bool same_record = std::find(queue_.begin(), queue_.end(), job) != queue_.end() ||
                                 std::find(running_jobs_.begin(), running_jobs_.end(), job) != running_jobs_.end();
        // The search above compares pointers, so a separate record with equal fields counts as
        // another one and does receive the message.
        if (!same_record) job->set_error_message(std::string(DUPLICATE_REFUSED));
        log().warning("Duplicate job rejected: %s for '%s' (%s)", kind_text(*job), job->clip_name, *reason);
        return false;
    }

    job->set_status(JobStatus::QUEUED);
    // Numbers rise with each accepted job, which lets fail_job tell whether matching work came in
    // later. Refused jobs use up no number, and requeue keeps the old one.
    job->set_accepted(++accepted_);
    if (hold_new) held_.insert(job->id);
    queue_.push_back(job);

    // Older failures of the same work are flagged as superseded, and requeue then refuses them, so
    // work that has already been submitted again is not also revived from history.
    for (const JobPtr& h : history_) {
        if (h->status() != JobStatus::FAILED) continue;
        try {
            if (detail::same_work(*h, *job)) h->set_superseded(true);
        } catch (...) {
            // The new job is queued already; an unreadable range on an old failure must not
            // turn its acceptance into an error.
            log().warning("Cannot compare failed job [%s] with new job [%s]: %s", h->id, job->id, exception_text());
        }
    }
    log().info("Job queued %s", job_part(*job));
    return true;
}

// Checking and claiming happen under one lock, so two threads cannot both start the same job. A
// job returned by next_job may have been cancelled or held since, or the queue paused; the result
// is then false and the caller has to pick again.
bool GPUWorkline::start_job(const JobPtr& job) {
    if (!job) return false;
    std::lock_guard<std::mutex> lock(lock_);
    if (!start_allowed_locked(job)) return false;
    // Erasing the search result directly is valid because start_allowed_locked has just found the
    // record under the same lock; erasing end() would be undefined behaviour.
    queue_.erase(find_record(queue_, job));
    held_.erase(job->id);
    job->set_status(JobStatus::RUNNING);
    job->set_started_at(wall_time());
    // The steady reading is kept beside the wall time because durations must not jump when the
    // system clock is stepped. Created at 1000.0 and started at 1012.5 on the steady clock, a job
    // logs "queued 12.5s".
    job->started_steady_.store(steady_time());
    running_jobs_.push_back(job);
    log().info("Job started %s (queued %.1fs)", job_part(*job), job->started_steady_.load() - job->created_steady_);
    return true;
}

// --- Holds, pause, next job ----------------------------------------------------------------

std::optional<std::string> GPUWorkline::holding_locked(const JobView& job) const {
    // Returns the reason the work is already taken, or nothing when it is free. History is not
    // searched, so a finished or failed job does not block submitting the same work again.
    const DedupKey key = dedup_key_of(job);
    for (const JobPtr& q : queue_)
        if (q->dedup_key() == key) return "already queued as " + q->id;
    for (const JobPtr& r : running_jobs_)
        if (r->status() == JobStatus::RUNNING && r->dedup_key() == key) return std::string("already running");
    return std::nullopt;
}

// The answer can be out of date as soon as the lock is released. submit repeats the check under
// its own lock, so this is a hint and not a reservation.
bool GPUWorkline::holds(const JobView& job) const {
    std::lock_guard<std::mutex> lock(lock_);
    return holding_locked(job).has_value();
}

// Picks the oldest entry that is not held, without removing it; start_job does the claiming. A
// held job does not block those behind it: with A held and B next, B is returned.
JobPtr GPUWorkline::next_job() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (paused_) return nullptr;
    for (const JobPtr& q : queue_)
        if (!held_.count(q->id)) return q;
    return nullptr;
}

// A hold does not move the job. It keeps its place in queue_, while next_job passes over it and
// start_job refuses it until unhold is called. Holding a job that is already running does not stop
// it.
void GPUWorkline::hold(const std::string& job_id) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        held_.insert(job_id);
    }
    log().info("Job held [%s]", job_id);
}

void GPUWorkline::unhold(const std::string& job_id) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        held_.erase(job_id);
    }
    log().info("Job unheld [%s]", job_id);
}

bool GPUWorkline::is_held(const std::string& job_id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return held_.count(job_id) > 0;
}

// Stops new claims only. Running jobs carry on and submit still accepts work.
void GPUWorkline::pause() {
    std::lock_guard<std::mutex> lock(lock_);
    paused_ = true;
    log().info("Job queue paused");
}

// Lifts the pause whoever set it, including the one fail_job sets after a lost device. Individual
// holds stay in place.
void GPUWorkline::resume() {
    std::lock_guard<std::mutex> lock(lock_);
    paused_ = false;
    log().info("Job queue resumed");
}

// Repeats the conditions of next_job at the moment of claiming, because they may have changed
// since the job was picked, and also requires the status to be QUEUED.
bool GPUWorkline::start_allowed_locked(const JobPtr& job) const {
    if (find_record(queue_, job) == queue_.end()) return false;
    if (job->status() != JobStatus::QUEUED) return false;
    if (held_.count(job->id)) return false;
    return !paused_;
}

// --- Views ---------------------------------------------------------------------------------

bool GPUWorkline::paused() const {
    std::lock_guard<std::mutex> lock(lock_);
    return paused_;
}

bool GPUWorkline::has_pending() const {
    std::lock_guard<std::mutex> lock(lock_);
    return !queue_.empty();
}

// Counts held jobs and ignores the pause, so this can be true while has_runnable is false.
bool GPUWorkline::in_flight() const {
    std::lock_guard<std::mutex> lock(lock_);
    return !queue_.empty() || !running_jobs_.empty();
}

// Uses the same conditions as next_job, so it is true exactly when next_job would return a job at
// that moment.
bool GPUWorkline::has_runnable() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (paused_) return false;
    return std::any_of(queue_.begin(), queue_.end(), [&](const JobPtr& q) { return !held_.count(q->id); });
}

// With several jobs running, this is the one claimed earliest among them.
JobPtr GPUWorkline::current_job() const {
    std::lock_guard<std::mutex> lock(lock_);
    return running_jobs_.empty() ? nullptr : running_jobs_.front();
}

std::vector<JobPtr> GPUWorkline::running_jobs() const {
    std::lock_guard<std::mutex> lock(lock_);
    return running_jobs_;
}

std::size_t GPUWorkline::running_count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return running_jobs_.size();
}

std::size_t GPUWorkline::pending_count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return queue_.size();
}

// The list is a copy but the job records are shared, so their status and progress can still change
// while the caller reads them.
std::vector<JobPtr> GPUWorkline::queue_snapshot() const {
    std::lock_guard<std::mutex> lock(lock_);
    return {queue_.begin(), queue_.end()};
}

std::vector<JobPtr> GPUWorkline::history_snapshot() const {
    std::lock_guard<std::mutex> lock(lock_);
    return history_;
}

// All three lists are copied under one lock, so a job changing lists meanwhile is neither missed
// nor shown twice. Running jobs come first, then queued ones, then history from oldest to newest.
std::vector<JobPtr> GPUWorkline::all_jobs_snapshot() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<JobPtr> all(running_jobs_.begin(), running_jobs_.end());
    all.insert(all.end(), queue_.begin(), queue_.end());
    all.insert(all.end(), history_.begin(), history_.end());
    return all;
}

// One lock covers the three searches; otherwise a job being started between two of them could be
// missed.
JobPtr GPUWorkline::find_job_by_id(const std::string& job_id) const {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = find_id(running_jobs_, job_id); it != running_jobs_.end()) return *it;
    if (auto it = find_id(queue_, job_id); it != queue_.end()) return *it;
    if (auto it = find_id(history_, job_id); it != history_.end()) return *it;
    return nullptr;
}

// --- Endings -------------------------------------------------------------------------------

bool GPUWorkline::complete_job(const JobPtr& job) {
    // True means the job really completed. A cancel request left during the run turns the ending
    // into CANCELLED and returns false, without a duration note or completion callback.
    if (!job) return false;
    bool cancelled = false;
    double elapsed = 0.0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = find_record(running_jobs_, job);
        if (it == running_jobs_.end()) {
            // Ending a job twice would record it twice and overwrite the first ending.
            log().warning("Completion ignored for job that is not running %s (status %s)", job_part(*job),
                          std::string(value(job->status())));
            return false;
        }
        // Read under the same lock that cancel_job takes: a request from there either arrives
        // before this line and decides the ending, or finds the job already finished and does
        // nothing.
        cancelled = job->is_cancelled();
        job->set_status(cancelled ? JobStatus::CANCELLED : JobStatus::COMPLETED);
        job->set_finished_at(wall_time());
        running_jobs_.erase(it);
        if (!is_transient(*job)) {
            history_.push_back(job);
            trim_history_locked();
        }
        // A start time of 0.0 means the job was never stamped as started, so its creation time is
        // used instead. Both values are steady readings: from 1000.0 to 1042.5 gives 42.5 seconds
        // even if the wall clock was moved in between.
        const double start = job->started_at() != 0.0 ? job->started_steady_.load() : job->created_steady_;
        elapsed = steady_time() - start;
        if (cancelled)
            log().info("Job cancelled at completion boundary [%s]: %s for '%s' (%.1fs)", job->id, kind_text(*job),
                       job->clip_name, elapsed);
        else
            log().info("Job completed [%s]: %s for '%s' in %.1fs", job->id, kind_text(*job), job->clip_name,
                       elapsed);
    }
    if (cancelled) return false;
    // From here on lock_ is released. It is not recursive, so a callback that asked the queue
    // anything while it was held would deadlock.
    after_ending("Duration note", *job, [&] { detail::outside_calls().note_duration(value(job->job_type), elapsed); });
    if (CompletionCallback cb = on_completion.get())
        after_ending("Completion callback", *job, [&] { cb(job->clip_name); });
    return true;
}

void GPUWorkline::fail_job(const JobPtr& job, const std::exception& failure) {
    // Here the exception itself tells whether the device was lost; callers of the text overload
    // must pass that flag themselves.
    fail_job(job, failure.what(), is_context_lost(failure));
}

void GPUWorkline::fail_job(const JobPtr& job, const std::string& error, bool device_lost) {
    if (!job) return;
    // Taken once up front, so both alarm calls further down go to the same set of hooks.
    const detail::OutsideCalls calls = detail::outside_calls();
    bool alarm = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = find_record(running_jobs_, job);
        if (it == running_jobs_.end()) {
            log().warning("Failure ignored for job that is not running %s (status %s): %s", job_part(*job),
                          std::string(value(job->status())), error);
            return;
        }
        job->set_status(JobStatus::FAILED);
        job->set_error_message(error);
        job->set_finished_at(wall_time());
        running_jobs_.erase(it);

        // submit can flag only failures already in history_. This covers the opposite order, where
        // the same work was accepted while this job was still running: if this job has number 4
        // and a queued match has 7, the failure is outdated as soon as it is recorded.
        if (!job->superseded()) {
            auto newer_same_work = [&](const JobPtr& other) {
                if (other->accepted() <= job->accepted()) return false;
                try {
                    return detail::same_work(*other, *job);
                } catch (...) {
                    log().warning("Cannot compare failed job [%s] with job [%s]: %s", job->id, other->id,
                                  exception_text());
                    // When the comparison fails, the job counts as not superseded, so the failure
                    // stays open to requeue.
                    return false;
                }
            };
            const bool newer = std::any_of(running_jobs_.begin(), running_jobs_.end(), newer_same_work) ||
                               std::any_of(queue_.begin(), queue_.end(), newer_same_work);
            if (newer) job->set_superseded(true);
        }

        // Unlike the other endings, this one has no transient check: every recorded failure goes
        // into history, subject to trimming.
        history_.push_back(job);
        trim_history_locked();
        log().log(logging::Level::error, "Job failed " + job_part(*job) + ": " + error);

        // The pause is set under the same lock as the failure, so no start_job can slip in
        // between. A queue that is already paused raises no alarm, so several jobs failing on one
        // lost device report it once.
        if (device_lost && !paused_) {
            paused_ = true;
            alarm = true;
        }
    }
    if (alarm) {
        log().error(
            "GPU driver failure - job queue paused by the worker; no queued job will start until the machine is "
            "restarted");
        const std::string tag = "job " + job->id + " " + kind_text(*job);
        after_ending("Telemetry dump", *job, [&] { calls.dump_recent(tag); });
        after_ending("Card watch", *job, [&] { calls.driver_failed(tag + ": " + error); });
    }
    if (ErrorCallback cb = on_error.get()) after_ending("Error callback", *job, [&] { cb(job->clip_name, error); });
}

// Records the end of a running job that stopped early. cancel_job merely leaves the request on
// such a job; this call moves it out of running_jobs_. No completion or error callback is made.
void GPUWorkline::mark_cancelled(const JobPtr& job) {
    if (!job) return;
    std::lock_guard<std::mutex> lock(lock_);
    auto it = find_record(running_jobs_, job);
    if (it == running_jobs_.end()) {
        log().warning("Cancel ending ignored for job that is not running %s (status %s)", job_part(*job),
                      std::string(value(job->status())));
        return;
    }
    job->set_status(JobStatus::CANCELLED);
    job->set_finished_at(wall_time());
    running_jobs_.erase(it);
    if (!is_transient(*job)) {
        history_.push_back(job);
        trim_history_locked();
    }
    log().info("Job cancelled %s (by %s)", job_part(*job), detail::cancel_origin(*job));
}

// Failures and other endings are trimmed separately, oldest first, so a run of successes cannot
// push out recent failures. If the caps were 10 in total and 4 for failures, 6 failures and 8
// others would become the newest 4 and the newest 6. Up to the total cap nothing is dropped, even
// when failures exceed their own cap.
void GPUWorkline::trim_history_locked() {
    if (history_.size() <= HISTORY_CAP) return;
    std::vector<const GPUJob*> failed, others;
    for (const JobPtr& h : history_) (h->status() == JobStatus::FAILED ? failed : others).push_back(h.get());
    if (failed.size() > FAILED_HISTORY_CAP) failed.erase(failed.begin(), failed.end() - FAILED_HISTORY_CAP);
    // The sizes are unsigned, so the comparison guards against wrapping to a huge number when the
    // failures alone fill the total cap.
    const std::size_t room = HISTORY_CAP > failed.size() ? HISTORY_CAP - failed.size() : 0;
    if (others.size() > room) others.erase(others.begin(), others.end() - static_cast<std::ptrdiff_t>(room));
    std::set<const GPUJob*> kept(failed.begin(), failed.end());
    kept.insert(others.begin(), others.end());
    std::vector<JobPtr> rebuilt;
    rebuilt.reserve(kept.size());
    // Rebuilding from history_ keeps the original order of both groups mixed together. The raw
    // pointers in kept stay valid because history_ still owns the jobs until the assignment below.
    for (const JobPtr& h : history_)
        if (kept.count(h.get())) rebuilt.push_back(h);
    history_ = std::move(rebuilt);
}

// Failures stay and can still be requeued unless superseded. Cancelled entries are dropped and can
// no longer be brought back through requeue.
void GPUWorkline::clear_history() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<JobPtr> failed;
    for (const JobPtr& h : history_)
        if (h->status() == JobStatus::FAILED) failed.push_back(h);
    history_ = std::move(failed);
}

// --- Cancelling ----------------------------------------------------------------------------

void GPUWorkline::cancel_job(const JobPtr& job, std::string_view reason) {
    // What happens depends on the status: a queued job ends here, a running one is asked to stop,
    // and a finished one is left alone.
    if (!job) return;
    std::lock_guard<std::mutex> lock(lock_);
    switch (job->status()) {
        case JobStatus::QUEUED: {
            if (auto it = find_record(queue_, job); it != queue_.end()) queue_.erase(it);
            held_.erase(job->id);
            job->set_status(JobStatus::CANCELLED);
            job->request_cancel(reason);
            if (!is_transient(*job)) {
                history_.push_back(job);
                trim_history_locked();
            }
            log().info("Job removed from queue %s (by %s)", job_part(*job), detail::cancel_origin(*job));
            break;
        }
        case JobStatus::RUNNING:
            // The status stays RUNNING, so the same work still counts as a duplicate until the job
            // has actually ended.
            job->request_cancel(reason);
            log().info("Job cancel requested %s (by %s)", job_part(*job), detail::cancel_origin(*job));
            break;
        default: break;
    }
}

// Asks every running job to stop, not just the one current_job returns. Queued jobs are untouched
// and can start afterwards.
void GPUWorkline::cancel_current(std::string_view reason) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const JobPtr& r : running_jobs_)
        if (r->status() == JobStatus::RUNNING) r->request_cancel(reason);
}

void GPUWorkline::cancel_all(std::string_view reason) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const JobPtr& r : running_jobs_)
        if (r->status() == JobStatus::RUNNING) r->request_cancel(reason);
    // Queued jobs have no worker to report their ending, so it is recorded here. They enter
    // history before queue_ is cleared, and one trim after the loop is enough for the whole batch.
    for (const JobPtr& q : queue_) {
        q->set_status(JobStatus::CANCELLED);
        q->request_cancel(reason);
        if (!is_transient(*q)) history_.push_back(q);
    }
    trim_history_locked();
    queue_.clear();
    // No queued job is left to hold. The pause flag is not changed, so a paused queue stays paused
    // for later submissions.
    held_.clear();
    log().info("All jobs cancelled (by %s)", reason.empty() ? std::string(detail::UNKNOWN_CANCEL) : std::string(reason));
}

// --- Requeue and removal -------------------------------------------------------------------

bool GPUWorkline::requeue(const std::string& job_id) {
    // Puts the same record, with its id, at the back of the queue. Only failed or cancelled
    // history entries qualify, and the auto-start setting is not consulted, so the job comes back
    // without a hold.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = std::find_if(history_.begin(), history_.end(), [&](const JobPtr& h) {
        return h->id == job_id && (h->status() == JobStatus::FAILED || h->status() == JobStatus::CANCELLED);
    });
    if (it == history_.end()) return false;
    // The pointer is copied because erasing the history entry would leave a reference into it
    // dangling.
    const JobPtr job = *it;
    if (job->superseded()) return false;
    history_.erase(it);
    job->set_status(JobStatus::QUEUED);
    job->set_error_message(std::string());
    // A leftover request would make complete_job end the new run as cancelled.
    job->clear_cancel_request();
    job->set_started_at(0.0);
    job->set_finished_at(0.0);
    job->set_current_frame(0);
    job->set_total_frames(0);
    job->set_progress_update(std::nullopt);
    queue_.push_back(job);
    log().info("Job requeued [%s]: %s for '%s'", job->id, kind_text(*job), job->clip_name);
    return true;
}

// True means the deletion was accepted, not that the job is gone: queued and finished jobs leave
// at once, while a running one is only asked to stop. A queued job deleted this way gets no
// history entry, unlike one ended by cancel_job.
bool GPUWorkline::remove_job(const std::string& job_id) {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = find_id(queue_, job_id); it != queue_.end()) {
        const JobPtr job = *it;
        queue_.erase(it);
        held_.erase(job_id);
        job->set_status(JobStatus::CANCELLED);
        job->request_cancel();
        log().info("Job deleted from queue [%s]: %s for '%s'", job->id, kind_text(*job), job->clip_name);
        return true;
    }
    if (auto it = find_id(history_, job_id); it != history_.end()) {
        history_.erase(it);
        return true;
    }
    if (auto it = find_id(running_jobs_, job_id); it != running_jobs_.end()) {
        const JobPtr& job = *it;
        job->request_cancel();
        log().info("Job delete requested for running job [%s]: %s for '%s'", job->id, kind_text(*job),
                   job->clip_name);
        return true;
    }
    return false;
}

// --- Progress and warnings -----------------------------------------------------------------

void GPUWorkline::report_progress(const std::string& clip_name, std::int64_t current, std::int64_t total,
                                  const Json& extra) {
    // Jobs are matched by clip name, and the first running match takes the numbers. If nothing
    // matches, for instance because the job has just ended, the report is dropped and no callback
    // is made.
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (const JobPtr& r : running_jobs_) {
            if (r->clip_name != clip_name || r->status() != JobStatus::RUNNING) continue;
            r->set_current_frame(current);
            r->set_total_frames(total);
            found = true;
            break;
        }
    }
    if (!found) return;
    // Called without the lock and not wrapped as the ending callbacks are, so an exception thrown
    // here reaches the code that reported the progress.
    if (ProgressCallback cb = on_progress.get()) cb(clip_name, current, total, Json(extra));
}

void GPUWorkline::update_progress_by_id(const std::string& job_id, const Json& current, const Json& total,
                                        const std::optional<Json>& progress_update) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = find_id(running_jobs_, job_id);
    // A late report for a job that has already ended is ignored quietly.
    if (it == running_jobs_.end()) return;
    GPUJob& job = **it;
    job.set_current_frame(values::to_int(current));
    job.set_total_frames(values::to_int(total));
    // The values in the record win over the plain counters: with current 10 and displayed_current
    // 40, the job shows frame 40. Without a record, the plain counters stand and the earlier
    // record is kept.
    if (progress_update) {
        job.set_progress_update(*progress_update);
        job.set_current_frame(member_int(*progress_update, "displayed_current"));
        job.set_total_frames(member_int(*progress_update, "displayed_total"));
    }
}

// Touches no queue state, so it takes no lock and can be called at any time, even with no job
// running.
void GPUWorkline::report_warning(const std::string& message) {
    log().warning("%s", message);
    if (WarningCallback cb = on_warning.get()) cb(message);
}

}  // namespace tsy::workline
