#include "backend/workline/job.h"

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/random.h"
#include "backend/base/core/values.h"
#include "backend/workline/footprint.h"
#include "backend/workline/outside_calls.h"

namespace tsy::workline {

// With no default label, a compiler that warns about unhandled enumerators can point at a new kind
// left out here. The lookups by text compare against these values, so changing one changes what
// find_job_type accepts.
std::string_view value(JobType type) {
    switch (type) {
        case JobType::SAM3_TRACK: return "sam3_track";
        case JobType::VURO_VARED_ALPHA: return vuro_vared::names::JOB;
        case JobType::MEMATTE_ALPHA: return "mematte_alpha";
        case JobType::VIDEO_EXTRACT: return "video_extract";
        case JobType::SEG_PREVIEW: return "seg_preview";
        case JobType::SEG_TRACK: return "seg_track";
        case JobType::EXPORT: return "export";
        case JobType::VOID_CLEANUP: return "void_cleanup";
        case JobType::EDGE_EXTEND: return "edge_extend";
        case JobType::MATTE_REVIEW: return "matte_review";
        case JobType::DIRAREVOVUZ: return "dirarevovuz";
        case JobType::PREPARE_ACCELERATION: return "prepare_acceleration";
    }
    return "";
}

std::string_view value(JobStatus status) {
    switch (status) {
        case JobStatus::QUEUED: return "queued";
        case JobStatus::RUNNING: return "running";
        case JobStatus::COMPLETED: return "completed";
        case JobStatus::CANCELLED: return "cancelled";
        case JobStatus::FAILED: return "failed";
    }
    return "";
}

std::string name(JobType type) {
    // Indexed by the enumerator's number, so the order must match the enum: EXPORT is the seventh
    // member, number 6, and picks "EXPORT". A kind added to the enum alone would shift the later
    // names or read past the end.
    static constexpr const char* names[] = {
        "SAM3_TRACK", "VURO_VARED_ALPHA", "MEMATTE_ALPHA", "VIDEO_EXTRACT", "SEG_PREVIEW", "SEG_TRACK",
        "EXPORT",     "VOID_CLEANUP",     "EDGE_EXTEND",   "MATTE_REVIEW",  "DIRAREVOVUZ", "PREPARE_ACCELERATION",
    };
    return std::string("JobType.") + names[static_cast<int>(type)];
}

std::string name(JobStatus status) {
    static constexpr const char* names[] = {"QUEUED", "RUNNING", "COMPLETED", "CANCELLED", "FAILED"};
    return std::string("JobStatus.") + names[static_cast<int>(status)];
}

// Walks ALL_JOB_TYPES, so a kind missing from that array is never found. The match is exact:
// "export" is found, "Export" is not.
std::optional<JobType> find_job_type(std::string_view text) {
    for (JobType t : ALL_JOB_TYPES)
        if (value(t) == text) return t;
    return std::nullopt;
}

std::optional<JobStatus> find_job_status(std::string_view text) {
    for (JobStatus s : ALL_JOB_STATUSES)
        if (value(s) == text) return s;
    return std::nullopt;
}

JobType job_type_of(std::string_view text) {
    if (auto t = find_job_type(text)) return *t;
    throw ValueError(values::repr(text) + " is not a valid JobType");
}

JobStatus job_status_of(std::string_view text) {
    if (auto s = find_job_status(text)) return *s;
    throw ValueError(values::repr(text) + " is not a valid JobStatus");
}

double wall_time() { return detail::outside_calls().wall_clock(); }

double steady_time() { return detail::outside_calls().steady_clock(); }

// The fields arrive by value, so texts and JSON are moved out of them. Members are initialised in
// the order the class declares them, not the order written here; this is harmless because each
// initialiser reads only its own field. The steady creation time is read fresh even when the maker
// supplies created_at, so a wait measured from it begins at construction.
GPUJob::GPUJob(JobType job_type_, std::string clip_name_, Fields f)
    : job_type(job_type_),
      clip_name(std::move(clip_name_)),
      id(f.id ? std::move(*f.id) : random::uuid4_hex().substr(0, 8)),
      created_at(f.created_at ? *f.created_at : wall_time()),
      params(std::move(f.params)),
      status_(f.status),
      cancel_requested_(f.cancel_requested),
      superseded_(f.superseded),
      accepted_(f.accepted),
      current_frame_(f.current_frame),
      total_frames_(f.total_frames),
      started_at_(f.started_at),
      finished_at_(f.finished_at),
      created_steady_(steady_time()),
      error_message_(std::move(f.error_message)),
      cancel_reason_(std::move(f.cancel_reason)),
      progress_update_(std::move(f.progress_update)) {}

std::shared_ptr<GPUJob> GPUJob::make(JobType job_type, std::string clip_name, Fields fields) {
    return std::make_shared<GPUJob>(job_type, std::move(clip_name), std::move(fields));
}

void GPUJob::request_cancel(std::string_view reason) {
    // The reason goes in before the flag, so whoever sees the flag finds the reason.
    {
        std::lock_guard<std::mutex> lock(guard_);
        // A request by "user" followed by one for "worker stop" keeps "user", while a first
        // request without a reason leaves room for a later one to give it. clear_cancel_request
        // lowers only the flag, so the reason outlasts it.
        if (!reason.empty() && cancel_reason_.empty()) cancel_reason_ = std::string(reason);
    }
    cancel_requested_.store(true);
}

// Returns a copy, because a reference would be read after the lock has ended.
std::string GPUJob::cancel_reason() const {
    std::lock_guard<std::mutex> lock(guard_);
    return cancel_reason_;
}

void GPUJob::check_cancelled() const {
    if (!cancel_requested_.load()) return;
    // The frame is read after the flag, so it is the latest progress stored, not necessarily the
    // frame at which the cancel was requested.
    throw JobCancelledError(fmt::format("Job cancelled for '{}' at frame {}", clip_name, current_frame()));
}

std::optional<std::string> GPUJob::error_message() const {
    std::lock_guard<std::mutex> lock(guard_);
    return error_message_;
}

void GPUJob::set_error_message(std::optional<std::string> message) {
    std::lock_guard<std::mutex> lock(guard_);
    error_message_ = std::move(message);
}

std::optional<Json> GPUJob::progress_update() const {
    std::lock_guard<std::mutex> lock(guard_);
    return progress_update_;
}

// Replaces the whole record without merging; passing none clears it.
void GPUJob::set_progress_update(std::optional<Json> value) {
    std::lock_guard<std::mutex> lock(guard_);
    progress_update_ = std::move(value);
}

DedupKey GPUJob::dedup_key() const { return dedup_key_of(*this); }

bool GPUJob::operator==(const GPUJob& other) const {
    // Besides saving work, this keeps a record equal to itself while another thread is changing
    // it. For two records the fields are read one after another, so a steady answer needs both to
    // be at rest. The steady-clock times take no part in the comparison.
    if (this == &other) return true;
    // Each record's guarded fields are read under its own guard, one record at a time,
    // so two comparisons running in opposite directions cannot deadlock.
    return job_type == other.job_type && clip_name == other.clip_name && id == other.id &&
           params == other.params && status() == other.status() && is_cancelled() == other.is_cancelled() &&
           error_message() == other.error_message() && cancel_reason() == other.cancel_reason() &&
           superseded() == other.superseded() && accepted() == other.accepted() &&
           current_frame() == other.current_frame() && total_frames() == other.total_frames() &&
           progress_update() == other.progress_update() && created_at == other.created_at &&
           started_at() == other.started_at() && finished_at() == other.finished_at();
}

std::string GPUJob::repr() const {
    // Gives an enum field the form <JobType.EXPORT: 'export'>.
    auto enum_repr = [](const std::string& member, std::string_view text) {
        return fmt::format("<{}: {}>", member, values::repr(text));
    };
    // Read once, so the test for none and the printed text use the same value even if another
    // thread sets the message in between.
    const std::optional<std::string> error = error_message();
    return fmt::format(
        "GPUJob(job_type={}, clip_name={}, id={}, params={}, status={}, error_message={}, cancel_reason={}, "
        "superseded={}, accepted={}, current_frame={}, total_frames={}, created_at={}, started_at={}, "
        "finished_at={})",
        enum_repr(name(job_type), value(job_type)), values::repr(clip_name), values::repr(id), values::repr(params),
        enum_repr(name(status()), value(status())), error ? values::repr(*error) : std::string("None"),
        values::repr(cancel_reason()), values::bool_str(superseded()), accepted(), current_frame(), total_frames(),
        json::float_repr(created_at), json::float_repr(started_at()), json::float_repr(finished_at()));
}

namespace detail {
// Looks at the reason alone, not at the cancel flag, so a job that was never cancelled also yields
// "unattributed".
std::string cancel_origin(const GPUJob& job) {
    std::string reason = job.cancel_reason();
    return reason.empty() ? std::string(UNKNOWN_CANCEL) : reason;
}
}  // namespace detail

}  // namespace tsy::workline
