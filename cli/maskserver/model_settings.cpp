/*
 * Turns a client's JSON overrides into checked values and writes them into the video tracker. The
 * first step keeps known names and enforces their ranges without touching a model; the second
 * fills tracker parameters that carry those names and reports what it set. The runtime profile
 * does not change the model: it echoes the trim flag and reads the memory reach from the tracker.
 * A missing predictor or video model gives an empty result.
 */
#include "cli/maskserver/model_settings.h"

#include <cmath>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver::sam3_model_settings {

Json normalize_model_parameters(const Json& params) {
    Json out = Json::object();
    if (!params.is_object()) return out;
    if (auto it = params.find("fill_hole_area"); it != params.end()) {
        const auto v = values::to_int(*it);
        if (v < 0) throw ValueError("fill_hole_area must be 0 or more, not " + std::to_string(v));
        out["fill_hole_area"] = v;
    }
    if (auto it = params.find("band_px"); it != params.end()) {
        const auto v = values::to_int(*it);
        if (v < 0) throw ValueError("band_px must be 0 or more, not " + std::to_string(v));
        out["band_px"] = v;
    }
    if (auto it = params.find("flow_scale"); it != params.end()) {
        const double v = values::to_float(*it);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. 1.0 passes and 0.0 does not.
        if (!(v > 0.0 && v <= 1.0)) throw ValueError("flow_scale must lie above 0 and at most 1");
        out["flow_scale"] = v;
    }
    return out;
}

Json apply_model_parameters(const std::shared_ptr<VideoPredictor>& predictor, const Json& overrides) {
    Json applied = Json::object();
    if (!predictor || !predictor->predictor || !predictor->predictor->model) return applied;
    auto& tracker = predictor->predictor->model->tracker->model;
    for (const auto& [name, value] : overrides.items()) {
        // A name the tracker lacks is left out of the result, so the caller can tell from its
        // absence that the value did not take effect.
        if (!tracker->has_own_parameter(name)) continue;
        const torch::Tensor& current = tracker->param(name);
        // full_like keeps the shape, type and device of the present tensor, so a parameter of
        // three elements set to 0.5 becomes three times 0.5.
        tracker->put_parameter(name, torch::full_like(current, value.get<double>()));
        applied[name] = value;
    }
    return applied;
}

Json apply_video_runtime_profile(const std::shared_ptr<VideoPredictor>& predictor, bool trim_past_non_cond_mem) {
    Json profile = Json::object();
    const auto targets = _video_model_targets(predictor);
    if (targets.empty()) return profile;
    profile["trim_past_non_cond_mem_for_eval"] = trim_past_non_cond_mem;
    profile["num_maskmem"] = targets.front()->num_maskmem();
    profile["max_obj_ptrs_in_encoder"] = targets.front()->max_obj_ptrs_in_encoder();
    return profile;
}

std::vector<std::shared_ptr<segmentation::Sam3VideoTrackingMultiplexDemo>> _video_model_targets(
    const std::shared_ptr<VideoPredictor>& predictor) {
    std::vector<std::shared_ptr<segmentation::Sam3VideoTrackingMultiplexDemo>> out;
    if (!predictor || !predictor->predictor || !predictor->predictor->model) return out;
    const auto& tracker = predictor->predictor->model->tracker;
    if (tracker && tracker->model) out.push_back(tracker->model);
    return out;
}

}  // namespace tsy::maskserver::sam3_model_settings
