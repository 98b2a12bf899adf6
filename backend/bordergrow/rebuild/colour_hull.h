#pragma once
// The colour-hull containment test of the core rebuild and its signed volumes.
#include <opencv2/core.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"

namespace tsy::bordergrow {

// Per row, the scalar triple product u . (v x w) of three N x 3 arrays of vectors (one
// element type, float32 or float64): six times the signed volume of the tetrahedron they
// span from a common corner, positive when u, v, w follow the right-hand rule. Answers
// N x 1 in the inputs' element type. Mismatched shapes or types raise ValueError.
cv::Mat vol(const cv::Mat& u, const cv::Mat& v, const cv::Mat& w);
// The same on device arrays of `xp`, in the same order; the answer stays on the device.
edge_extend_gpu::DeviceArrayPtr vol(const edge_extend_gpu::DeviceArrayPtr& u, const edge_extend_gpu::DeviceArrayPtr& v,
                                    const edge_extend_gpu::DeviceArrayPtr& w, edge_extend_gpu::EdgeDevice& xp);

}  // namespace tsy::bordergrow
