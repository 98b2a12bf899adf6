#include "backend/service/job_run.h"

#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/jobs/project_lease.h"
#include "backend/project/project_file.h"
#include "backend/service/runrouter.h"
#include "backend/shotmemo/scan.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::service {

namespace fs = std::filesystem;
namespace wl = workline;

namespace {

// The stored form of an instance's keyframe in a session record; none when the record
// holds no such keyframe.
Json* stored_keyframe(Json& record, std::int64_t obj_id, std::int64_t frame) {
    Json* at = &record;
    for (const std::string& key : {std::string("objects"), std::to_string(obj_id), std::string("keyframes"),
                                   std::to_string(frame)}) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Writes one keyframe of the job's session into the project file, where it still stands
// as the job found it, and into the record the job started from, so that the job's end
// finds the record as it left it. A keyframe edited in the file meanwhile is the
// operator's and stays. A write that fails is logged: the job goes on, and its end puts
// the session back.
void keep_keyframe(const fs::path& project_dir, Json& started_from, const promptbench::Promptbench& session,
                   std::int64_t obj_id, std::int64_t frame) {
    const promptbench::ObjectPtr* meta = session.objects.get(obj_id);
    if (!meta || !*meta) return;
    const promptbench::KeyframePtr* keyframe = (*meta)->keyframes.get(frame);
    if (!keyframe || !*keyframe) return;
    Json* base = stored_keyframe(started_from, obj_id, frame);
    const Json made = (*keyframe)->to_dict();
    if (!base || *base == made) return;
    bool written = false;
    try {
        project::edit_project_json(project_dir, [&](Json& doc) {
            written = false;
            if (!doc.is_object() || !doc.contains(promptbench::Promptbench::PROJECT_KEY)) return;
            Json* now = stored_keyframe(doc[promptbench::Promptbench::PROJECT_KEY], obj_id, frame);
            if (!now || *now != *base) return;
            *now = made;
            written = true;
        });
    } catch (const std::exception& e) {
        logging::get_logger("backend.job_run")
            .warning("the keyframe on frame %d of instance %d could not be written to the project in %s: %s", frame,
                     obj_id, project_dir.string(), describe_exception(e));
        return;
    }
    if (written) *base = made;
}

}  // namespace

JobProject JobProject::open(const fs::path& project_dir, std::optional<std::vector<shotmemo::ClipEntry>> scanned) {
    // Read strictly first, on every road (the application, the queue, the farm): the store's
    // reader takes an unreadable file for none, and its scan would then find no clip and
    // answer that instead of why the file cannot be read.
    const Json doc = project::read_project_json_strict(project_dir).value_or(Json(nullptr));
    const std::vector<shotmemo::ClipEntry> clips =
        scanned ? std::move(*scanned) : shotmemo::scan_project_clips(project_dir.string());
    if (clips.empty()) {
        if (!project::project_file(project_dir))
            throw ValueError("the folder " + project_dir.string() + " holds no project file (a .tsy file)");
        throw ValueError("the project in " + project_dir.string() + " holds no clip");
    }
    // A clip that cannot be read (its movie or folder gone) is refused naming what it misses,
    // before a job works on a clip without frames.
    if (clips.front().state == shotmemo::Shotmemo::ERROR)
        throw ValueError("the clip '" + clips.front().name + "' of the project in " + project_dir.string() +
                         " cannot be read: " + clips.front().error_message.value_or("its source is gone"));
    JobProject out;
    out.project_dir_ = project_dir;
    out.clip_ = clips.front();
    out.started_from_ = std::make_shared<Json>(promptbench::Promptbench::stored_record(doc));
    if (std::optional<promptbench::Promptbench> session =
            promptbench::Promptbench::stored_in(doc, project::project_file(project_dir).value_or(project_dir))) {
        out.session_ = std::make_unique<promptbench::Promptbench>(std::move(*session));
        out.session_->notifier->keyframe_made_over.connect(
            [dir = project_dir, started = out.started_from_, job = out.session_.get()](std::int64_t obj_id,
                                                                                      std::int64_t frame) {
                keep_keyframe(dir, *started, *job, obj_id, frame);
            });
    }
    return out;
}

std::optional<std::string> JobProject::put_session_back() {
    if (!session_) return std::nullopt;
    try {
        project::edit_project_json(project_dir_, [&](Json& doc) {
            promptbench::Promptbench::put_job_session(doc, *started_from_, *session_, fs::path(clip_.root_path));
        });
    } catch (const std::exception& e) {
        return "the session could not be written back to the project in " + project_dir_.string() + ": " +
               describe_exception(e);
    }
    return std::nullopt;
}

JobEnd job_end_of(const std::exception& e) {
    if (dynamic_cast<const JobCancelledError*>(&e))
        return {.state = JobEnd::State::CANCELLED, .error = e.what(), .message = e.what()};
    return {.state = JobEnd::State::FAILED,
            .error = describe_exception(e),
            .message = e.what(),
            .device_lost = is_context_lost(e),
            .held_elsewhere = dynamic_cast<const project_lease::HeldByAnotherJob*>(&e) != nullptr};
}

JobEnd run_job(PipelineCalls& service, const wl::GPUJob& job, JobProject& project, const JobHooks& hooks) {
    const shotmemo::ClipEntry& clip = project.clip();
    progress::ProgressContext ctx({.clip_name = clip.name, .pipeline_name = std::string(wl::value(job.job_type))});
    ctx.cancel_source = hooks.cancelled;
    ctx.on_status = hooks.on_status;
    ctx.on_warning = hooks.on_warning;
    ctx.on_progress = hooks.on_progress;
    // A job that fails after the system refused it a task (under a pids limit) may have
    // failed for the thread or process that could not start, whatever its own words say
    // (an engine server that died starting, a library's "Resource temporarily
    // unavailable"): its failure says so.
    const std::int64_t refused_before = cpu_budget::task_refusals();
    try {
        // The models are the ones the settings choose now, for every layer and pass of the
        // job: a folder switched while it runs is the next job's.
        const tsy_paths::ModelsDirHold models = tsy_paths::ModelsDirHold::as_configured();
        if (hooks.cancelled && hooks.cancelled())
            throw JobCancelledError("Job cancelled for '" + clip.name + "' before it started");
        if (hooks.on_start) hooks.on_start();
        // A copy: the job's record keeps its parameters as the submitter made them.
        JobParams params{.values = job.params};
        if (run_pipeline_job(service, job.job_type, clip, project.session(), params, &ctx) ==
            DispatchOutcome::SUPERSEDED)
            return {.state = JobEnd::State::SUPERSEDED, .error = "superseded by a newer edit"};
        return {};
    } catch (const std::exception& e) {
        JobEnd end = job_end_of(e);
        // A job whose engine was ended for its cancel fails on its way out: it ends as the
        // cancel it is.
        if (end.state == JobEnd::State::FAILED && hooks.cancelled && hooks.cancelled()) {
            end.state = JobEnd::State::CANCELLED;
            end.device_lost = false;
        }
        if (end.state == JobEnd::State::FAILED && end.message.find("pids.max") == std::string::npos &&
            cpu_budget::task_refusals() > refused_before) {
            end.error += cpu_budget::task_limit_words();
            end.message += cpu_budget::task_limit_words();
        }
        return end;
    }
}

}  // namespace tsy::service
