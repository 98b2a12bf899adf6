/*
 * Tests a pair of masks for a common pixel.
 */
#include "backend/base/jobs/sam3_batch_planner.h"

#include <opencv2/core.hpp>

namespace tsy::sam3_batch_planner {

bool masks_overlap(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    // Raw values 1 and 2 have no common bit, so both masks become 0 or 255 first.
    cv::Mat both;
    cv::bitwise_and(a != 0, b != 0, both);
    return cv::countNonZero(both) > 0;
}

}  // namespace tsy::sam3_batch_planner
