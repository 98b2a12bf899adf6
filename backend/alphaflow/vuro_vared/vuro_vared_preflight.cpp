// A Vuro Vared layer against the card's memory before its holes go to the host, and the
// road of one hole to the host with the engine's own name, label and hint.
#include <exception>

#include "backend/alphaflow/load_reports.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/base/jobs/memory_preflight.h"

namespace tsy::alphaflow {

namespace {

clients::LoadReports preflight_reports(ProgressContext* ctx, const Json& engine_params) {
    // The load reports travel beside the engine's own keywords; a keyword of the same name
    // would be given twice.
    for (const char* key : {"on_stage", "on_progress"})
        if (engine_params.is_object() && engine_params.contains(key))
            throw TypeError(std::string("load() got multiple values for keyword argument '") + key + "'");
    return _load_reports(ctx);
}

std::int64_t longest(const std::vector<Span>& spans) {
    std::int64_t n = 0;
    for (const auto& [lo, hi] : spans) n = std::max(n, static_cast<std::int64_t>(hi - lo + 1));
    return n;
}

}  // namespace

void MattingPipelinesMixin::_preflight_vuro_vared_layer(ProgressContext* ctx, VuroVaredCandidate& cand,
                                                        VuroVaredAnalysis& rec,
                                                        const std::map<Position, crop_window::LetterboxCropWindow>& crop,
                                                        const Json& engine_params) {
    auto service = _get_matting_service();
    if (ctx) ctx->check_cancel();
    Json answer = Json::object();
    try {
        service->load(std::string(el_names::ENGINE), preflight_reports(ctx, engine_params), engine_params);
        if (crop.empty()) throw ValueError("the memory preflight needs a crop plan with windows");
        const crop_window::LetterboxCropWindow& first = crop.begin()->second;
        answer = service->memory_preflight(first.width, first.height, longest(rec.spans));
        if (!answer.empty() && !rec.kept_disks.empty())
            answer = service->memory_preflight(first.width, first.height,
                                               static_cast<std::int64_t>(rec.last - rec.first + 1));
    } catch (const ServerError& e) {
        if (ctx) ctx->check_cancel();
        std::throw_with_nested(RuzevuzidError(std::string("Soft matte memory preflight failed: ") + e.what()));
    }
    if (ctx) ctx->check_cancel();
    if (answer.is_null() || answer.empty()) return;

    memory_preflight::ask_lower(ctx, cand.layer ? cand.layer->name : std::string(), answer);
    const auto fitted = answer.is_object() ? answer.find("fitted") : answer.end();
    if (!answer.is_object() || fitted == answer.end() || fitted->is_null() || fitted->empty()) {
        const std::string clip = ctx ? ctx->clip_name : std::string();
        throw JobCancelledError("Job cancelled for '" + clip + "' at frame 0");
    }

    // Lowered: every earlier frame of the layer was made at the size that did not fit, so
    // its whole coverage is planned again under hashes that say so.
    cand.lowered = true;
    Json params = cand.hash_params;
    params[std::string(detail::VURO_VARED_LOWER_TO_FIT)] = true;
    cand.hash_params = params;
    cand.params_hash = _vuro_vared_params_hash(cand.hash_params);
    cand.settings_hash = _vuro_vared_settings_hash(cand.hash_params);
    rec.spans = {{rec.first, rec.last}};
    rec.planned = static_cast<std::int64_t>(rec.last - rec.first + 1);
    rec.kept_disks.clear();
    rec.kept.clear();
    cand.kept_frame_fps = Json::object();
}

std::int64_t MattingPipelinesMixin::_vuro_vared_on_host(const HostRunRequest& request) {
    return _matte_on_host(MatteOnHostOptions{.engine_name = std::string(el_names::ENGINE),
                                             .label = tsy_text::not_text(el_names::LABEL),
                                             .oom_hint = tr("Close other GPU applications."),
                                             .request = request});
}

}  // namespace tsy::alphaflow
