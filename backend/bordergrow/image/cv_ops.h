#pragma once
// Small array operations of the image code that OpenCV does not give in the exact form
// the callers rely on.
#include <opencv2/core.hpp>

namespace tsy::cv_ops {

// The per-element length sqrt(x*x + y*y) of the vectors whose components are `x` and
// `y`, as a float32 array of their shape. Both must be single-channel arrays of one size
// (any numeric element type, read as float32); otherwise ValueError. Each element is
// computed in float32 exactly as written, without fused multiply-add, so that dividing a
// component by the length gives a unit vector to float rounding.
cv::Mat magnitude(const cv::Mat& x, const cv::Mat& y);

}  // namespace tsy::cv_ops
