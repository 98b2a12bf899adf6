#pragma once
// The "run-job" command: submits one GPU job of a given kind for a project's clip to the
// service's job queue and runs a GPU worker over the queue, each job through the unified
// dispatch, the way the desktop application's worker does. Progress and status lines go to
// standard error; the job's end state and error to standard output.
#include <filesystem>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/base/core/json.h"

namespace tsy::app {

// run-job PROJECT [--kind KIND] [--params JSON]
void add_job_commands(CLI::App& app, int& exit_code);

struct RunJobRequest {
    // The job kind's value text ("sam3_track", "mematte_alpha", ...).
    std::string kind = "sam3_track";
    // The job's parameters: a JSON object.
    Json params = Json::object();
};

// Submits the job and runs the queue until it is empty, then writes the project's session,
// as the job left it, back into the project file, whatever the job's end. Returns 0 when
// the job completed and the session was written, 1 otherwise. Raises for a request that makes no job: an unknown kind or parameters that
// are no object (ValueError), a folder that is not a project (ClipScanError), a project
// without a clip (ValueError).
int run_job(const std::filesystem::path& project_dir, const RunJobRequest& request, std::ostream& out,
            std::ostream& progress);

}  // namespace tsy::app
