#pragma once
// How prompts reach the segmentation engine's detector: the detection threshold that the
// single-frame commands and the interactive tool use when a request names none.
namespace tsy::sam3_prompt_plan {

// The lowest detection score that counts. Fitted to the CPU engine's scores: a colour
// region scores the mean strength of its pixels, 0.2 at the edge of the colour's range and
// 1.0 at its ideal, so a region that shows the named colour clearly lies well above one
// half while a tint at the range's edge stays below; a people or face hit scores the
// logistic of its detector weight, one half for a weight of 0, so every hit the detector
// itself keeps passes.
inline constexpr double DEFAULT_DETECTION_THRESHOLD = 0.5;

// The same value, read through a call (for callers that fetch it at every command).
double default_detection_threshold();

}  // namespace tsy::sam3_prompt_plan
