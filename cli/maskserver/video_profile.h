#pragma once
// The runtime profile a video session runs with: what the tracker keeps of past frames.
#include <memory>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::segmentation {
class Sam3VideoTrackingMultiplexDemo;
}

namespace tsy::maskserver {

struct VideoPredictor;

namespace sam3_model_settings {

// Applies the session's runtime settings to the predictor and gives the profile in force:
// {"trim_past_non_cond_mem_for_eval", "num_maskmem", "max_obj_ptrs_in_encoder"}. The CPU
// engine's tracker carries each object from the frame before only, so there is no past
// memory to trim: the flag is recorded as asked and changes nothing. An empty object
// without a predictor.
Json apply_video_runtime_profile(const std::shared_ptr<VideoPredictor>& predictor, bool trim_past_non_cond_mem);

// The model objects of the predictor whose memory settings ("num_maskmem",
// "max_obj_ptrs_in_encoder") apply: the tracker proper. None without a predictor.
std::vector<const segmentation::Sam3VideoTrackingMultiplexDemo*> _video_model_targets(
    const std::shared_ptr<VideoPredictor>& predictor);

}  // namespace sam3_model_settings
}  // namespace tsy::maskserver
