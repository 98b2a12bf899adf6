#pragma once
// Checks and reductions of the arrays that callers hand to the image code.
#include <string>

#include <opencv2/core.hpp>

namespace tsy::validators {

// One H x W plane of a matte, its values unchanged (never rescaled, element type kept).
// - A single-channel two-dimensional matte (an H x W plane) comes back as the same Mat:
//   no copy, the very data the caller holds.
// - An H x W x 1 array (a three-dimensional Mat whose last size is 1) gives its plane as
//   a view of the same data.
// - A wider image gives one of its channels, copied into a plane of its own: the last
//   channel for two or four channels (grey plus alpha, colour plus alpha), else the
//   first channel (a grey matte stored in colour has equal channels).
// An empty matte gives an empty plane. An array of more than three dimensions, or a
// three-dimensional one whose data is not contiguous, raises ValueError.
cv::Mat one_plane(const cv::Mat& matte);

// An array's shape as error texts print it: "(H, W)" or "(H, W, C)".
std::string shape_text(const cv::Mat& m);

}  // namespace tsy::validators
