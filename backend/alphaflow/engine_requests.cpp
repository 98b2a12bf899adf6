// Engine loads and releases asked of the matting service: the load a pass starts ahead of
// its runs, and the load and release that tools ask for outside any job, which act only
// while the GPU job queue has no running and no waiting job.
#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/load_reports.h"
#include "backend/alphaflow/mematte/mematte_params.h"
#include "backend/alphaflow/mixin.h"
#include "backend/workline/workline.h"

namespace tsy::alphaflow {

namespace {

// The keywords the requests set themselves; engine parameters never repeat them.
void refuse_repeated(const Json& engine, std::initializer_list<std::string_view> own) {
    if (!engine.is_object())
        throw TypeError("engine load parameters must be a mapping, not " + std::string(engine.type_name()));
    for (std::string_view k : own)
        if (engine.contains(std::string(k)))
            throw TypeError("got multiple values for keyword argument '" + std::string(k) + "'");
}

}  // namespace

std::unique_ptr<clients::LoadingAhead> MattingPipelinesMixin::_engine_loading_ahead(const std::string& engine_name,
                                                                                    const Json& engine,
                                                                                    const std::string& matte_mode,
                                                                                    ProgressContext* ctx) {
    auto service = _get_matting_service();
    const clients::LoadReports reports = _load_reports(ctx);
    const bool when_asked = normalize_matte_mode(matte_mode) != run_mode::REGENERATE;
    refuse_repeated(engine, {"on_stage", "on_progress", "when_asked"});
    return service->loading_ahead(engine_name, reports, when_asked, engine);
}

bool MattingPipelinesMixin::_no_job_running_or_waiting() {
    const auto queue = _workline.get();
    if (!queue) return true;
    if (queue->current_job()) return false;
    return !queue->has_pending();
}

bool MattingPipelinesMixin::let_matting_engine_go(const std::string& next_engine) {
    auto service = _get_matting_service();
    return service->let_go_when_idle([this] { return _no_job_running_or_waiting(); }, next_engine);
}

bool MattingPipelinesMixin::load_mematte_ahead(const Json& job_params) {
    const std::string warm(mematte_registry::WARM_PASS_OPTION);
    auto service = _get_matting_service();
    Json params = _mematte_engine_params(mematte_run_arguments(Json(job_params)));
    refuse_repeated(params, {"idle", "keep_segmenter", warm});
    params[warm] = true;
    return service->load_when_idle(
        "mematte", [this] { return _no_job_running_or_waiting(); }, true, params);
}

}  // namespace tsy::alphaflow
