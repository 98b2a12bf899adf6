#pragma once
// Straightforward forms of the core grouping and the body colour fields: one thread,
// whole-array steps in the order the algorithms state them, OpenCV's full-frame blurs
// of mask and masked colour on every level. Built for tests and benchmarks only, as the
// oracle of the fast stages.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/bordergrow/rebuild/core_groups.h"

namespace tsy::bordergrow::reference {

// Every core pixel's Lab in one conversion, its nearest palette centre by a plain loop,
// then one mask per group built by comparing every core pixel's label with it.
std::vector<cv::Mat> group_masks(const cv::Mat& plate_rgb, const cv::Mat& core, const cv::Mat& palette,
                                 std::string_view transfer);

// The host road of core_groups with the reference group masks.
std::optional<CoreGroups> core_groups(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                      const CoreGroupsOptions& options = {});

// K x N float32 fields of 3 channels: _group_field per group with _host_halve and
// _host_blur, six levels.
cv::Mat body_colour_fields(const cv::Mat& fg_lin, const std::vector<cv::Mat>& masks, double sigma,
                           const cv::Mat& band, const std::function<void()>& check_cancel = {});

}  // namespace tsy::bordergrow::reference
