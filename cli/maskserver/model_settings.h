#pragma once
// The tunable names of the segmentation engine that a client may override at run time:
// "fill_hole_area" (whole number; the CPU engine's tracker has no hole filling, so it stays
// pending there), "band_px" (the refinement band's half-width in working pixels, a whole
// number from 0) and "flow_scale" (the working scale of flow and refinement, above 0 and
// at most 1). Other names are ignored.
#include <memory>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::segmentation {
class Sam3VideoTrackingMultiplexDemo;
}

namespace tsy::maskserver {

struct VideoPredictor;

namespace sam3_model_settings {

// The accepted names of `params` with their values normalised, in the order above.
// ValueError for a value that does not fit its name.
Json normalize_model_parameters(const Json& params);

// Sets what the predictor's tracker has; gives the names set with their values. Nothing
// without a predictor.
Json apply_model_parameters(const std::shared_ptr<VideoPredictor>& predictor, const Json& overrides);

// The run-time profile of a video session on the predictor: whether the session is to
// trim past unconditioned memory for evaluation (the session's start passes it on to the
// engine), and the memory reach of the tracker models: {"trim_past_non_cond_mem_for_eval",
// "num_maskmem", "max_obj_ptrs_in_encoder"}. Empty without a predictor.
Json apply_video_runtime_profile(const std::shared_ptr<VideoPredictor>& predictor, bool trim_past_non_cond_mem);

// The model objects whose memory settings apply, in order: the tracker proper of the
// predictor's video model. Empty without one.
std::vector<std::shared_ptr<segmentation::Sam3VideoTrackingMultiplexDemo>> _video_model_targets(
    const std::shared_ptr<VideoPredictor>& predictor);

}  // namespace sam3_model_settings
}  // namespace tsy::maskserver
