#pragma once
// The GPU job record: its kind, its state, its progress and its cancel request. One record
// is shared (std::shared_ptr) by the user interface that made it, the queue and the GPU
// worker; the fields that other threads read while the queue or the worker change them
// (status, cancel request and reason, error, progress, times, marks) are atomics or kept
// under the record's own guard, so no reader ever sees a torn value.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "backend/base/core/json.h"
#include "backend/base/mattes/vuro_vared_names.h"

namespace tsy::workline {

// --- Kinds and states -----------------------------------------------------------------

enum class JobType {
    SAM3_TRACK,
    VURO_VARED_ALPHA,
    MEMATTE_ALPHA,
    VIDEO_EXTRACT,
    SEG_PREVIEW,
    SEG_TRACK,
    EXPORT,
    VOID_CLEANUP,
    EDGE_EXTEND,
    MATTE_REVIEW,
    DIRAREVOVUZ,
    PREPARE_ACCELERATION,
};

enum class JobStatus { QUEUED, RUNNING, COMPLETED, CANCELLED, FAILED };

// Every kind, in declaration order.
inline constexpr JobType ALL_JOB_TYPES[] = {
    JobType::SAM3_TRACK,  JobType::VURO_VARED_ALPHA, JobType::MEMATTE_ALPHA, JobType::VIDEO_EXTRACT,
    JobType::SEG_PREVIEW, JobType::SEG_TRACK,        JobType::EXPORT,        JobType::VOID_CLEANUP,
    JobType::EDGE_EXTEND, JobType::MATTE_REVIEW,     JobType::DIRAREVOVUZ,   JobType::PREPARE_ACCELERATION,
};
inline constexpr JobStatus ALL_JOB_STATUSES[] = {JobStatus::QUEUED, JobStatus::RUNNING, JobStatus::COMPLETED,
                                                 JobStatus::CANCELLED, JobStatus::FAILED};

// The text value of a kind or state ("sam3_track", "queued"): what logs and messages show.
std::string_view value(JobType type);
std::string_view value(JobStatus status);
// The member whose text value is `text` (never the member's name); none when no value matches.
std::optional<JobType> find_job_type(std::string_view text);
std::optional<JobStatus> find_job_status(std::string_view text);
// The same, raising ValueError "'<text>' is not a valid JobType" when no value matches.
JobType job_type_of(std::string_view text);
JobStatus job_status_of(std::string_view text);
// Enum-style text form, "JobType.SAM3_TRACK".
std::string name(JobType type);
std::string name(JobStatus status);

// The kinds that track.
inline const std::set<JobType> TRACK_JOB_TYPES = {JobType::SAM3_TRACK};

// --- Cancel origins -------------------------------------------------------------------

inline constexpr std::string_view CANCEL_BY_USER = "user";
inline constexpr std::string_view CANCEL_BY_WORKER_STOP = "worker stop";
inline constexpr std::string_view CANCEL_SUPERSEDED = "superseded by a newer job";
inline constexpr std::string_view CANCEL_HOVER_DROPPED = "hover preview dropped";

// --- Callback types of the queue --------------------------------------------------------

// Clip name, current frame, total frames, then the reporter's named extra values (a JSON
// object, usually of floats), passed on untouched.
using ProgressCallback =
    std::function<void(const std::string& clip_name, std::int64_t current, std::int64_t total, const Json& extra)>;
using WarningCallback = std::function<void(const std::string& message)>;
using CompletionCallback = std::function<void(const std::string& clip_name)>;
using ErrorCallback = std::function<void(const std::string& clip_name, const std::string& error)>;

// --- The record -----------------------------------------------------------------------

class GPUJob;
struct DedupKey;

// Wall-clock seconds since the epoch, as the job times are kept.
double wall_time();
// Seconds on the steady clock, which the wall clock's steps do not move: how long a job
// waited and ran is measured on it.
double steady_time();

// Fields that a maker of a GPUJob may give; each takes its default otherwise.
struct JobFields {
    std::optional<std::string> id{};  // default: 8 hex digits of a fresh UUID4
    Json params = Json::object();
    JobStatus status = JobStatus::QUEUED;
    bool cancel_requested = false;
    std::optional<std::string> error_message{};
    std::string cancel_reason{};
    bool superseded = false;
    std::int64_t accepted = 0;
    std::int64_t current_frame = 0;
    std::int64_t total_frames = 0;
    std::optional<Json> progress_update{};
    std::optional<double> created_at{};  // default: now
    double started_at = 0.0;
    double finished_at = 0.0;
};

class GPUJob {
public:
    using Fields = JobFields;

    GPUJob(JobType job_type, std::string clip_name, Fields fields = {});
    static std::shared_ptr<GPUJob> make(JobType job_type, std::string clip_name, Fields fields = {});

    GPUJob(const GPUJob&) = delete;
    GPUJob& operator=(const GPUJob&) = delete;

    // Fixed when the record is made.
    const JobType job_type;
    const std::string clip_name;
    const std::string id;
    const double created_at;

    // The job's parameters. The maker fills them before submission; from then on only
    // submit writes (the "_render_backend" stamp, under the queue's lock) and everyone
    // else reads.
    Json params;

    // --- State, read by any thread -------------------------------------------------------
    JobStatus status() const { return status_.load(); }
    void set_status(JobStatus status) { status_.store(status); }

    // The cancel request: the flag is atomic, the reason kept under the record's guard.
    // The first non-empty reason stays for the life of the record.
    void request_cancel(std::string_view reason = "");
    bool is_cancelled() const { return cancel_requested_.load(); }
    std::string cancel_reason() const;
    // Returns while no cancel was requested; raises JobCancelledError naming the clip and
    // the current frame afterwards. Changes nothing.
    void check_cancelled() const;

    std::optional<std::string> error_message() const;
    void set_error_message(std::optional<std::string> message);

    bool superseded() const { return superseded_.load(); }
    void set_superseded(bool value) { superseded_.store(value); }
    std::int64_t accepted() const { return accepted_.load(); }
    void set_accepted(std::int64_t value) { accepted_.store(value); }

    std::int64_t current_frame() const { return current_frame_.load(); }
    void set_current_frame(std::int64_t value) { current_frame_.store(value); }
    std::int64_t total_frames() const { return total_frames_.load(); }
    void set_total_frames(std::int64_t value) { total_frames_.store(value); }
    std::optional<Json> progress_update() const;
    void set_progress_update(std::optional<Json> value);

    double started_at() const { return started_at_.load(); }
    void set_started_at(double value) { started_at_.store(value); }
    double finished_at() const { return finished_at_.load(); }
    void set_finished_at(double value) { finished_at_.store(value); }

    // Clip, kind and layer set: the duplicate key.
    DedupKey dedup_key() const;

    // Equal when all sixteen fields are equal.
    bool operator==(const GPUJob& other) const;

    // Diagnostic text: the fields in declaration order, without the cancel flag and the
    // progress record.
    std::string repr() const;

private:
    friend class GPUWorkline;
    void clear_cancel_request() { cancel_requested_.store(false); }

    std::atomic<JobStatus> status_;
    std::atomic<bool> cancel_requested_;
    std::atomic<bool> superseded_;
    std::atomic<std::int64_t> accepted_;
    std::atomic<std::int64_t> current_frame_;
    std::atomic<std::int64_t> total_frames_;
    std::atomic<double> started_at_;
    std::atomic<double> finished_at_;
    // When the record was made and the job started, on the steady clock.
    const double created_steady_;
    std::atomic<double> started_steady_{0.0};

    mutable std::mutex guard_;  // the texts and the progress record below
    std::optional<std::string> error_message_;
    std::string cancel_reason_;
    std::optional<Json> progress_update_;
};

using JobPtr = std::shared_ptr<GPUJob>;

namespace detail {
// The origin shown for a cancel that came without a reason.
inline constexpr std::string_view UNKNOWN_CANCEL = "unattributed";
// The origin that log lines give for a cancelled job: its reason, else "unattributed".
std::string cancel_origin(const GPUJob& job);
}  // namespace detail

}  // namespace tsy::workline
