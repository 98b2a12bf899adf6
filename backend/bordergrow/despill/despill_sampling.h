#pragma once
// Screen colours as the despill services sample them.
#include <string_view>

#include <opencv2/core.hpp>

namespace tsy::despill_sampling {

// The pure screen colour of a screen name: (0, 1, 0) for "green", (0, 0, 1) for "blue".
// Any other name raises ValueError naming it.
cv::Vec3f one_hot_screen(std::string_view screen_colour);

}  // namespace tsy::despill_sampling
