#pragma once
// How the tracker's objects are grouped into video sessions: the overlap rule, since
// objects of one session never overlap.
#include <opencv2/core.hpp>

namespace tsy::sam3_batch_planner {

// Whether two masks of one frame share a pixel (non-zero in both). Masks of different
// sizes, or an empty one, never overlap.
bool masks_overlap(const cv::Mat& a, const cv::Mat& b);

}  // namespace tsy::sam3_batch_planner
