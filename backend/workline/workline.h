#pragma once
// The application's one in-memory queue of GPU jobs. The user interface submits, holds,
// pauses, cancels, removes, requeues and reads views from its thread; the GPU worker takes
// jobs one at a time (next_job, start_job, then exactly one ending: complete_job,
// fail_job or mark_cancelled) and reports progress from its own.
//
// One plain (not re-entrant) lock guards the containers, the counter, the pause flag and
// the held set. The callbacks run on the reporting thread after that lock is released,
// so a callback may call back into the queue. Nothing is stored on disk.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/callback_slot.h"
#include "backend/base/core/json.h"
#include "backend/workline/footprint.h"
#include "backend/workline/job.h"
#include "backend/workline/render_backend.h"

namespace tsy::workline {

// A callback slot that the application sets and the queue reads from other threads.
using tsy::CallbackSlot;

class GPUWorkline {
public:
    static constexpr std::size_t HISTORY_CAP = 200;
    static constexpr std::size_t FAILED_HISTORY_CAP = 100;
    static constexpr std::string_view DUPLICATE_REFUSED = "an identical job is already queued or running";

    GPUWorkline() = default;
    GPUWorkline(const GPUWorkline&) = delete;
    GPUWorkline& operator=(const GPUWorkline&) = delete;

    CallbackSlot<ProgressCallback> on_progress;
    CallbackSlot<WarningCallback> on_warning;
    CallbackSlot<CompletionCallback> on_completion;
    CallbackSlot<ErrorCallback> on_error;

    // --- Submission and start ------------------------------------------------------------
    // True when the job was accepted into the pending queue (possibly held); false when it
    // was refused as a duplicate, its error_message then saying so.
    bool submit(const JobPtr& job);
    // Claims a job that next_job handed out; false, changing nothing, when it may no
    // longer start (held, removed, cancelled, replaced, paused away, already started).
    bool start_job(const JobPtr& job);

    // --- Holds, pause, next job ----------------------------------------------------------
    // Whether submission would refuse this work as a duplicate.
    bool holds(const JobView& job) const;
    // The next job that may be claimed, or null. Only looks.
    JobPtr next_job() const;
    void hold(const std::string& job_id);
    void unhold(const std::string& job_id);
    bool is_held(const std::string& job_id) const;
    void pause();
    void resume();

    // --- Views ---------------------------------------------------------------------------
    bool paused() const;
    bool has_pending() const;
    bool in_flight() const;
    bool has_runnable() const;
    // The earliest started of the running jobs, or null.
    JobPtr current_job() const;
    std::vector<JobPtr> running_jobs() const;
    std::size_t running_count() const;
    std::size_t pending_count() const;
    std::vector<JobPtr> queue_snapshot() const;
    std::vector<JobPtr> history_snapshot() const;
    // Running (start order), then queued (head first), then history (oldest first).
    std::vector<JobPtr> all_jobs_snapshot() const;
    JobPtr find_job_by_id(const std::string& job_id) const;

    // --- Endings -------------------------------------------------------------------------
    // True when the job ended COMPLETED, false when a cancel request won (CANCELLED) or the
    // job was not running (then nothing changes but a warning line).
    bool complete_job(const JobPtr& job);
    // Ends a running job FAILED with `error`; a job that is not running is only logged.
    // The queue pauses itself, until the machine is restarted, only when `device_lost`
    // says the failure was the device layer's lost-context error: never because of what the
    // text says, which can hold paths and names taken from the request.
    void fail_job(const JobPtr& job, const std::string& error, bool device_lost = false);
    // The same for a failure caught as it was raised: its message, and a lost device when
    // it is (or carries) a GPUContextLostError.
    void fail_job(const JobPtr& job, const std::exception& failure);
    // Ends a running job whose run stopped on a cancel request; a job that is not running
    // is only logged.
    void mark_cancelled(const JobPtr& job);
    // Keeps only the failed jobs in the history.
    void clear_history();

    // --- Cancelling ----------------------------------------------------------------------
    void cancel_job(const JobPtr& job, std::string_view reason = "");
    void cancel_current(std::string_view reason = "");
    void cancel_all(std::string_view reason = "");

    // --- Requeue and removal -------------------------------------------------------------
    bool requeue(const std::string& job_id);
    bool remove_job(const std::string& job_id);

    // --- Progress and warnings -----------------------------------------------------------
    void report_progress(const std::string& clip_name, std::int64_t current, std::int64_t total,
                         const Json& extra = Json::object());
    // current and total may be fractional (cut toward zero); a progress record, when
    // given, is kept and its "displayed_current"/"displayed_total" win.
    void update_progress_by_id(const std::string& job_id, const Json& current, const Json& total,
                               const std::optional<Json>& progress_update = std::nullopt);
    void report_warning(const std::string& message);

private:
    std::optional<std::string> holding_locked(const JobView& job) const;
    bool start_allowed_locked(const JobPtr& job) const;
    void trim_history_locked();

    mutable std::mutex lock_;
    std::deque<JobPtr> queue_;
    std::vector<JobPtr> running_jobs_;
    std::vector<JobPtr> history_;
    std::int64_t accepted_ = 0;  // the last number drawn
    bool paused_ = false;
    std::set<std::string> held_;
};

}  // namespace tsy::workline
