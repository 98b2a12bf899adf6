#include "backend/base/gpu/trt_plans.h"

namespace tsy::trt_plans {

const char* const FALLBACKS_KEY = "trt_fallbacks";

}  // namespace tsy::trt_plans
