#include "backend/base/mattes/matte_review_recover.h"

#include <cmath>

#include "backend/base/core/values.h"

namespace tsy::matte_review::recover {

double clamp_strength(double value) {
    if (std::isnan(value)) return 0.0;
    if (value < 0.0) return 0.0;
    if (value > 1.0) return 1.0;
    return value;
}

double clamp_strength(const Json& value) { return clamp_strength(values::to_float(value)); }

}  // namespace tsy::matte_review::recover
