#pragma once
// The "run-job" command: submits one GPU job of a given kind for a project's clip to the
// service's job queue and runs a GPU worker over the queue, each job through the unified
// dispatch, the way the desktop application's worker does. Progress and status lines go to
// standard error; the job's end state and error to standard output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend/base/core/json.h"

namespace tsy::app {

// run-job PROJECT [--kind KIND] [--params JSON] [matting settings]
void add_job_commands(CLI::App& app, int& exit_code);

struct RunJobRequest {
    // The job kind's value text ("sam3_track", "mematte_alpha", ...).
    std::string kind = "sam3_track";
    // The job's parameters: a JSON object.
    Json params = Json::object();
};

// The matting jobs' settings from the command line; unset ones leave --params as it is.
struct MattingSettings {
    bool per_object = false;
    // MEMatte: the whole clip's matte from the clip's mask, even in a layered session.
    bool whole_clip = false;
    std::vector<std::int64_t> layers{};
    std::optional<std::string> matte_mode = std::nullopt;
    std::optional<std::int64_t> temporal_smoothing = std::nullopt;
    bool follow_r = false;
    bool lower_to_fit = false;
    bool memory_preflight = false;
};

// The parameters of a matting job of `kind` (vuro_vared_alpha, mematte_alpha): `params`
// with the settings given put in, and for Vuro Vared the window overlap the submitter owes
// the run when the parameters carry none. A MEMatte job in a project whose session has
// layers (`layered`) mattes per layer, as the desktop application asks there, unless the
// settings or the parameters ask for the whole clip. Other kinds: `params` as it is.
Json matting_params(const std::string& kind, Json params, const MattingSettings& settings, bool layered);

// Submits the job and runs the queue until it is empty, then writes the project's session,
// as the job left it, back into the project file, whatever the job's end. Returns 0 when
// the job completed and the session was written, 1 otherwise. Raises for a request that makes no job: an unknown kind or parameters that
// are no object (ValueError), a folder that is not a project (ClipScanError), a project
// without a clip (ValueError).
int run_job(const std::filesystem::path& project_dir, const RunJobRequest& request, std::ostream& out,
            std::ostream& progress);

}  // namespace tsy::app
