/*
 * Turns a job's radius setting into a bounded number, with null or unconvertible input becoming
 * OFF.
 */
#include "backend/base/jobs/param_keys.h"

#include <algorithm>

#include "backend/base/core/values.h"

namespace tsy::param_keys::temporal_smoothing {

std::int64_t clamp_radius(const Json& radius) {
    if (radius.is_null()) return OFF;
    const auto r = values::try_int(radius);
    if (!r) return OFF;
    // Out-of-range numbers move to the nearer bound, not rejected.
    return std::clamp<std::int64_t>(*r, OFF, MAX_RADIUS);
}

}  // namespace tsy::param_keys::temporal_smoothing
