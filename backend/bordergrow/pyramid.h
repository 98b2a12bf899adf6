#pragma once
// Pyramid sampling helpers of the group colour fields, and the soft ramp of the whole
// Edge Fix stage.
#include <opencv2/core.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"

namespace tsy::bordergrow {

// t * t * (3 - 2 t) with t = x clipped to [0, 1]: 0 at or below 0, 1 at or above 1,
// with zero slope at both ends. A float32 array stays float32 (the constants do not
// widen it), a float64 array float64; other element types give float64.
double smoothstep(double x);
cv::Mat smoothstep(const cv::Mat& x);

// How much one pyramid level's own average counts at a point, from its blurred group
// mask value d: smoothstep((d - lo) / (REACH_WEIGHT - lo)) with
// lo = REACH_EASE_FLOOR * REACH_WEIGHT. 0 at or below lo, 1 at or above REACH_WEIGHT.
double _level_weight(double d);
cv::Mat _level_weight(const cv::Mat& d);

// `img` (H x W with C channels) read bilinearly at the N pixel-centre positions
// (fy[i], fx[i]) (single-channel arrays of N float32 or float64 values each), positions
// clamped to the image: N x C values (N x 1 for a plane), float64 for a float64 image,
// float32 otherwise. The interpolation weights are float32. ValueError for an empty
// image, mismatched position counts or a NaN position.
cv::Mat _bilinear_at(const cv::Mat& img, const cv::Mat& fy, const cv::Mat& fx);

// The same formulas on device arrays of the array module `xp`, in the same order and
// precision; the answers stay on the device. Positions need not be checked for NaN there.
edge_extend_gpu::DeviceArrayPtr smoothstep(const edge_extend_gpu::DeviceArrayPtr& x,
                                           edge_extend_gpu::EdgeDevice& xp);
edge_extend_gpu::DeviceArrayPtr _level_weight(const edge_extend_gpu::DeviceArrayPtr& d,
                                              edge_extend_gpu::EdgeDevice& xp);
edge_extend_gpu::DeviceArrayPtr _bilinear_at(const edge_extend_gpu::DeviceArrayPtr& img,
                                             const edge_extend_gpu::DeviceArrayPtr& fy,
                                             const edge_extend_gpu::DeviceArrayPtr& fx,
                                             edge_extend_gpu::EdgeDevice& xp);

// `img` at half size, max(H div 2, 1) x max(W div 2, 1), by OpenCV's area resize, any
// number of channels (resized four at a time), element type kept.
cv::Mat _host_halve(const cv::Mat& img);

}  // namespace tsy::bordergrow
