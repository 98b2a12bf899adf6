#pragma once
// A job the test took from the service's queue, run through the dispatch and settled the way
// the service's GPU worker settles it.
#include <exception>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/promptbench/session.h"
#include "backend/service/runrouter.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/workline/workline.h"

namespace svc_test {

// Completed when the dispatch ran it, cancelled on a cancellation, failed on any other
// failure, whose description is the answer (empty otherwise). `params` holds the job's
// parameters as the dispatch left them.
inline std::string dispatch_and_settle(tsy::workline::GPUWorkline& queue, const tsy::workline::JobPtr& job,
                                       tsy::service::PipelineCalls& service, const tsy::shotmemo::ClipEntry& clip,
                                       tsy::promptbench::Promptbench* session, tsy::service::JobParams& params,
                                       tsy::progress::ProgressContext& ctx) {
    try {
        if (tsy::service::run_pipeline_job(service, job->job_type, clip, session, params, &ctx) ==
            tsy::service::DispatchOutcome::RAN)
            queue.complete_job(job);
    } catch (const tsy::JobCancelledError&) {
        queue.mark_cancelled(job);
    } catch (const std::exception& e) {
        queue.fail_job(job, e.what());
        return tsy::describe_exception(e);
    }
    return "";
}

}  // namespace svc_test
