/*
 * Reads a predictor's tracker settings into a JSON profile and lists the tracker models those
 * settings belong to. Both functions only read the predictor, and one that is missing or has no
 * inner model yields an empty result.
 */
#include "cli/maskserver/video_profile.h"

#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver::sam3_model_settings {

Json apply_video_runtime_profile(const std::shared_ptr<VideoPredictor>& predictor, bool trim_past_non_cond_mem) {
    Json profile = Json::object();
    if (!predictor || !predictor->predictor || !predictor->predictor->model) return profile;
    const auto& tracker = predictor->predictor->model->tracker->model;
    // Echoed from the argument; the two values below are read from the tracker.
    profile["trim_past_non_cond_mem_for_eval"] = trim_past_non_cond_mem;
    profile["num_maskmem"] = tracker->num_maskmem();
    profile["max_obj_ptrs_in_encoder"] = tracker->max_obj_ptrs_in_encoder();
    return profile;
}

std::vector<const segmentation::Sam3VideoTrackingMultiplexDemo*> _video_model_targets(
    const std::shared_ptr<VideoPredictor>& predictor) {
    std::vector<const segmentation::Sam3VideoTrackingMultiplexDemo*> targets;
    if (predictor && predictor->predictor && predictor->predictor->model && predictor->predictor->model->tracker &&
        predictor->predictor->model->tracker->model)
        targets.push_back(predictor->predictor->model->tracker->model.get());
    // Holds one pointer at most, borrowed from the predictor, so it must not outlive it.
    return targets;
}

}  // namespace tsy::maskserver::sam3_model_settings
