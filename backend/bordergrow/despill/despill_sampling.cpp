/*
 * Maps a screen name to a pure colour by exact match, so "Green" or an empty name raises
 * ValueError.
 */
#include "backend/bordergrow/despill/despill_sampling.h"

#include <string>

#include "backend/base/core/errors.h"

namespace tsy::despill_sampling {

cv::Vec3f one_hot_screen(std::string_view screen_colour) {
    if (screen_colour == "green") return {0.f, 1.f, 0.f};
    if (screen_colour == "blue") return {0.f, 0.f, 1.f};
    throw ValueError("unknown screen colour '" + std::string(screen_colour) + "'");
}

}  // namespace tsy::despill_sampling
