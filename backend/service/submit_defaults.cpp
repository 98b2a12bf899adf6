/*
 * Hands back the caller's parameters, taken by value, with two gaps that depend on the job's kind
 * filled; parameters that are no object return at once.
 */
#include "backend/service/submit_defaults.h"

#include "backend/base/core/errors.h"
#include "backend/base/mattes/vuro_vared_sizes.h"

namespace tsy::service {

Json with_submit_defaults(workline::JobType type, Json params, bool layered) {
    if (!params.is_object()) return params;
    if (type == workline::JobType::VURO_VARED_ALPHA) {
        auto it = params.find("_overlap");
        // A null overlap counts as left out, unlike a null "per_object" below.
        if (it == params.end() || it->is_null()) {
            params["_overlap"] = vuro_vared_sizes::DEFAULT_OVERLAP;
        } else {
            try {
                *it = vuro_vared_sizes::validate_overlap(*it);
            } catch (const ValueError& e) {
                throw ValueError(std::string("the parameter '_overlap': ") + e.what());
            }
        }
    }
    // A given value stands, even false or null.
    if (type == workline::JobType::MEMATTE_ALPHA && layered && !params.contains("per_object"))
        params["per_object"] = true;
    return params;
}

}  // namespace tsy::service
