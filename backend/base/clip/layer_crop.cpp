#include "backend/base/clip/layer_crop.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tsy::layer_crop {

double overscan() {
    const char* raw = std::getenv("TESSALY_SAM3_CROP_OVERSCAN");
    if (!raw) return DEFAULT_OVERSCAN;
    const std::string text(raw);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v) || v < 0.0) return DEFAULT_OVERSCAN;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return DEFAULT_OVERSCAN;
    return v;
}

}  // namespace tsy::layer_crop
