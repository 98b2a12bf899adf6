#pragma once
// One session job run against a project, as the headless application's run-job and the
// farm task both run it: the project's clip and session opened at the job's start, the
// job's progress and cancel wired to the caller's hooks, its one dispatch, its end told
// in one shape, and the session put back into the project file at the end. The callers
// keep only what differs: the application's queue and terminal lines, the farm task's
// progress file and cancel file.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/jobs/progress.h"
#include "backend/promptbench/session.h"
#include "backend/service/pipeline_calls.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/workline/job.h"

namespace tsy::service {

// The project a job works in: its first clip (the job's own record, which a matting run
// writes its alpha asset onto) and the session the project file held at the job's start.
class JobProject {
public:
    // Scans the project's clips and reads its session. Raises ClipScanError for a folder
    // that is not a project and ValueError "the project in <dir> holds no clip". A scan
    // of the project made just before (and still true) may be given instead, so that the
    // project is not scanned twice.
    static JobProject open(const std::filesystem::path& project_dir,
                           std::optional<std::vector<shotmemo::ClipEntry>> scanned = std::nullopt);

    const std::filesystem::path& project_dir() const { return project_dir_; }
    shotmemo::ClipEntry& clip() { return clip_; }
    // The session the job works on; null when the project file holds none.
    promptbench::Promptbench* session() { return session_.get(); }

    // Merges what the job made of the session, under the project's lock, into the session
    // the project file holds now (Promptbench::put_job_session), so that the next job
    // continues from the prompt masks, instances and run id this one made while layers and
    // keyframes authored meanwhile stay; the rest of the file is kept as it stands on disk.
    // Meant for the job's end, whatever the end. Nothing to write without a session. A
    // keyframe a track makes over as it runs (its box snapped, its prompt mask named) is
    // written into the project file at once, unless it was edited there meanwhile. The
    // failure text "the session could not be written back to the project in <dir>: <why>"
    // when the write failed; none when it was written.
    std::optional<std::string> put_session_back();

private:
    JobProject() = default;

    std::filesystem::path project_dir_;
    shotmemo::ClipEntry clip_;
    // Shared with the session's receiver that writes a keyframe the job made over into the
    // project file while it runs, which brings the record the job started from along.
    std::shared_ptr<Json> started_from_;
    // On the heap: the session's receiver holds its address while the project moves.
    std::unique_ptr<promptbench::Promptbench> session_;
};

// What the caller hears of a running job. Every hook may be left empty.
struct JobHooks {
    std::function<void(const std::string&)> on_status{};
    std::function<void(const std::string&)> on_warning{};
    std::function<void(const progress::ProgressReport&)> on_progress{};
    // Whether the job was asked to stop; asked between the job's steps.
    std::function<bool()> cancelled{};
    // Runs once the job is about to make its pipeline call, after the cancel check.
    std::function<void()> on_start{};
};

struct JobEnd {
    enum class State {
        RAN,         // the pipeline ran to its end (the job may have been asked to stop meanwhile)
        SUPERSEDED,  // a newer edit superseded the job's edit; its results were not published
        CANCELLED,   // the job stopped on a cancel
        FAILED,      // the project, the dispatch or the pipeline failed
    };
    State state = State::RAN;
    // The reason for a job that did not run to its end: "superseded by a newer edit", the
    // cancel's own text, or the failure as describe_exception tells it.
    std::string error{};
    // A failure's bare message (what()), as a job record keeps it.
    std::string message{};
    // The failure was the device layer's lost-context error (is_context_lost).
    bool device_lost = false;
    // The job failed only because another running job holds what it must write
    // (project_lease::HeldByAnotherJob): it can run once that job ends.
    bool held_elsewhere = false;
};

// The end of a job whose run raised `e`: CANCELLED for a JobCancelledError (its text as
// the reason), FAILED for anything else.
JobEnd job_end_of(const std::exception& e);

// Runs `job` of `project` through the job dispatch on `service` with a copy of the job's
// parameters, the hooks wired into the job's progress context. A job whose cancel hook
// already says yes ends CANCELLED "Job cancelled for '<clip>' before it started" without
// a call. Never raises for the job's own failures: they are told in the end.
JobEnd run_job(PipelineCalls& service, const workline::GPUJob& job, JobProject& project, const JobHooks& hooks);

}  // namespace tsy::service
