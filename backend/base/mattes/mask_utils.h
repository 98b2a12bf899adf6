#pragma once
// The clean-up steps a hard mask goes through before a matting engine sees it: the Vuro
// Vared mask policy (how the mask's edge values are read), the removal of small specks
// and holes and of a band along the frame edge, and an erode / dilate adjustment. Every
// step takes a single-channel 8-bit mask (0 background) and gives one of the same size.
// They keep no state and may run on several threads at once.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace tsy::mask_utils {

// The policy names a clip's mask manifest may carry.
//   "binary": grey levels above 127 become 255, the rest 0 (tracked masks, hard edges).
//   "soft":   the mask as it is (masks from outside keep their soft edges).
//   "auto":   a mask of 0 and 255 only stays as it is; one with soft values keeps them but
//             snaps the near-black and near-white ends (below 3, above 252) to 0 and 255,
//             so compression noise reads as background or solid.
const std::set<std::string>& VURO_VARED_MASK_POLICIES();

// The mask after the named policy; a name outside VURO_VARED_MASK_POLICIES reads as "auto".
cv::Mat apply_vuro_vared_mask_policy(const cv::Mat& mask, std::string_view policy);

// The mask binarised at 127, then: foreground specks of fewer than `dots` pixels
// (8-connected) removed; background holes (areas that do not touch the frame edge) of
// fewer than `holes` pixels filled, or every hole filled with `fill_all_holes_flag`; the
// band of `border` pixels along the frame edge cleared. Zero or negative sizes skip
// their step.
cv::Mat apply_input_mask_preprocess(const cv::Mat& mask, int holes = 0, int dots = 0, int border = 0,
                                    bool fill_all_holes_flag = false);

// The mask eroded by `erode` pixels, then dilated by `dilate` pixels, with elliptic
// kernels of diameter 2n + 1; zero or negative amounts skip their step.
cv::Mat apply_mask_morph(const cv::Mat& mask, int erode, int dilate);

// Refuses a grow or shrink width that a job asks for and that reaches past a plate of
// `width` x `height` and past 512 pixels (its kernel would outgrow the picture, and memory
// with it): RuzevuzidError naming the clip, the parameter and its value. Zero or negative
// widths pass (they skip their step).
void check_mask_width(std::string_view clip_name, std::string_view param, std::int64_t value, int width, int height);

}  // namespace tsy::mask_utils
