#pragma once
// The tunable names of the segmentation engine that a client may override at run time:
// "fill_hole_area" (whole number; the CPU engine's tracker has no hole filling, so it stays
// pending there), "band_px" (the refinement band's half-width in working pixels, a whole
// number from 0) and "flow_scale" (the working scale of flow and refinement, above 0 and
// at most 1). Other names are ignored.
#include <memory>

#include "backend/base/core/json.h"

namespace tsy::maskserver {

struct VideoPredictor;

namespace sam3_model_settings {

// The accepted names of `params` with their values normalised, in the order above.
// ValueError for a value that does not fit its name.
Json normalize_model_parameters(const Json& params);

// Sets what the predictor's tracker has; gives the names set with their values. Nothing
// without a predictor.
Json apply_model_parameters(const std::shared_ptr<VideoPredictor>& predictor, const Json& overrides);

}  // namespace sam3_model_settings
}  // namespace tsy::maskserver
