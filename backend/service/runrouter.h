#pragma once
// The unified job dispatch: one queued GPU job becomes exactly one pipeline call on the
// service, with the job's parameters read, defaulted and converted, inside a matte
// regeneration transaction where the job regenerates outputs. The application's GPU worker
// and its farm task executor both enter the back end here.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/service/pipeline_calls.h"
#include "backend/workline/job.h"

namespace tsy::service {

// A job kind as callers give it: the member or its value text ("sam3_track").
using JobKindArg = std::variant<workline::JobType, std::string>;

// Result flags the dispatch writes into the job's parameters.
inline constexpr std::string_view EDIT_SUPERSEDED = "_edit_superseded";
inline constexpr std::string_view TRACK_ROLLED_BACK = "_track_rolled_back";

// A job's parameters as the dispatch takes them: the job's JSON mapping, and the edit
// lease that the application keeps beside it (a JSON mapping cannot hold a live object).
struct JobParams {
    Json values = Json::object();
    // The job's "_edit_lease"; null for a job without one.
    std::shared_ptr<edit_history::EditLease> edit_lease{};
};

enum class DispatchOutcome {
    RAN,         // the pipeline ran and returned (the job may still have been cancelled)
    SUPERSEDED,  // a newer edit superseded the job's edit; its results were not published
};

// Dispatches one job. In order: settles the clip's stale matte transactions (a transaction
// whose owner still runs is left alone); ends a superseded edit without running anything;
// hands a current edit lease to `ctx`; snapshots the outputs a regenerating job replaces;
// runs the job's pipeline call; then commits, or rolls back a failed or cancelled run.
// SUPERSEDED (with "_edit_superseded" set in `params`) when the job's edit was superseded,
// before or during the run; every other failure is raised, the pipeline's errors unchanged.
// A job with an edit lease needs a context: ValueError otherwise, before anything is
// snapshotted. A rolled-back retrack sets "_track_rolled_back". The parameters change in
// those two flags only.
DispatchOutcome run_pipeline_job(PipelineCalls& service, const JobKindArg& job_type, const ClipEntry& clip,
                                 Promptbench* session, JobParams& params, ProgressContext* ctx);

// The clip-relative folders of the session's previous segmentation track: each layer's
// tracked-mask folder that exists, in layer order, then the raw member store folders of
// the layers' objects that exist. Empty without a session.
std::vector<std::string> previous_track_outputs(const std::filesystem::path& clip_root, const Promptbench* session);

namespace detail {

// The object-removal settings copied from a job into its cleanup call, in call order.
inline constexpr std::array<std::string_view, 18> VOID_KEYS = {
    "dilate_px",           "fps",           "gpu_memory_mode",      "sample_size",
    "num_inference_steps", "guidance_scale", "temporal_window_size", "max_video_length",
    "seed",                "grow_edge_px",  "fill_missing_masks",   "crop_to_layer",
    "dump_raw_levels",     "enable_pass2",  "pass2_min_frames",     "pass2_guidance_scale",
    "pass2_num_inference_steps", "display_values",
};

// The kind of a job: the member itself, or the member whose value is the text (ValueError
// "'<text>' is not a valid JobType" otherwise).
workline::JobType job_kind(const JobKindArg& job_type);

// The per-kind pipeline call: reads the job's parameters with their defaults and
// conversions, refuses jobs that cannot run, and calls exactly one pipeline method.
// Never changes `params`. NotImplementedError for a kind that stays with the worker.
void _run_pipeline_job_impl(PipelineCalls& service, const JobKindArg& job_type, const ClipEntry& clip,
                            Promptbench* session, const Json& params, ProgressContext* ctx);

// Entries (files and folders) directly in `folder` whose lower-case names end in ".png",
// ".jpg", ".jpeg" or ".exr"; 0 when the folder cannot be listed.
std::int64_t _count_frames(const std::string& folder);

// For a MEMatte regenerate over a frame range: `rels` with the review folder of every
// session layer whose MEMatte output is among them (so a rollback restores a matte and its
// review output together), and `folders` (when given) with the strands mix folders.
std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>> _with_soft_rollback(
    PipelineCalls& service, const ClipEntry& clip, const Promptbench* session, const std::vector<std::string>& rels,
    const std::optional<std::vector<std::string>>& folders);

}  // namespace detail
}  // namespace tsy::service
