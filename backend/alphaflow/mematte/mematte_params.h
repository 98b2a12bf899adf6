#pragma once
// One reading of a MEMatte job's engine options: the five arguments that select and tune
// the engine, and the engine load parameters made of them. A job's run and a load ahead
// of that job both go through these, so their loads carry equal parameters.
#include <cstdint>
#include <string>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// The engine's five load parameters, in this order.
struct MematteEngineParams {
    std::string model_variant;
    std::int64_t trimap_erode_px;
    std::int64_t trimap_dilate_px;
    std::int64_t max_internal_size;
    Json adaptive_trimap;
};

// {"model_variant", "trimap_erode_px", "trimap_dilate_px", "max_internal_size",
// "adaptive_trimap"} from a job's parameters: the variant normalised by the registry
// (none when absent), the widths the registry's defaults when absent and 0 for the size,
// each converted to a whole number (a fraction cut toward zero, true as 1, text of a
// decimal whole number parsed; null or any other value fails); the adaptive options
// unchanged, null when absent. Other keys are ignored.
Json mematte_run_arguments(const Json& params);

// The five as engine load parameters, values unchanged, in the same key order. Every one
// is required: a record without one of them, or with a key beyond them, is refused.
Json _mematte_engine_params(const MematteEngineParams& p);
Json _mematte_engine_params(const Json& run_arguments);

}  // namespace tsy::alphaflow
