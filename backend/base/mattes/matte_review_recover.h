#pragma once
// The strands strength of a soft matte: one rule for a strength the operator sets and a
// strength read back from a stored layer.
#include "backend/base/core/json.h"

namespace tsy::matte_review::recover {

// The strength limited to [0, 1]. Accepts whatever converts to a number (a JSON number, a
// boolean, a string holding a decimal number); anything else raises the conversion's
// ValueError or TypeError. Not-a-number gives 0.0.
double clamp_strength(const Json& value);
double clamp_strength(double value);

}  // namespace tsy::matte_review::recover
