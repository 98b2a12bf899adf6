#pragma once
// The colour hull projection of the core rebuild: each colour moves to the nearest point
// of the convex hull of its own candidate colours, and stays bit for bit where it already
// lies inside. Points are N x 3 single-channel rows; candidates are K x N of 3 channels
// (row k holds the k-th candidate of every point). Host results are float32.
#include <utility>

#include <opencv2/core.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"

namespace tsy::bordergrow {

// The projected colours, N x 3. With an Edge Fix device the inputs go to its
// hull_project as received and its answer comes back; otherwise the host projection runs
// on float32 copies. Candidates for another N, rows that are not 3-vectors or other
// element types than float raise ValueError before anything runs.
cv::Mat hull_projection(const cv::Mat& points, const cv::Mat& candidates);
// The same for arrays already on the device `xp`; the answer stays there.
edge_extend_gpu::DeviceArrayPtr hull_projection(const edge_extend_gpu::DeviceArray& points,
                                                const edge_extend_gpu::DeviceArray& candidates,
                                                edge_extend_gpu::EdgeDevice& xp);

namespace detail {

// The host projection of float32 points and candidates: containment, then the face
// search on the points outside, both fused per point.
cv::Mat hull_projection_xp(const cv::Mat& p, const cv::Mat& c);
// N x 1 CV_8U: 1 where the point lies in a non-flat tetrahedron of four of its candidates.
cv::Mat hull_inside_xp(const cv::Mat& p, const cv::Mat& c);
// The nearest point over each point's candidate vertices, edges and triangles, N x 3.
cv::Mat hull_faces_xp(const cv::Mat& p, const cv::Mat& c);
// The triangle step: per row, the closest point of triangle (a, b, c) to p and its
// distance where strictly closer than best_d (N x 1 float32), else best and best_d.
std::pair<cv::Mat, cv::Mat> closest_on_triangles(const cv::Mat& p, const cv::Mat& a, const cv::Mat& b,
                                                 const cv::Mat& c, const cv::Mat& best, const cv::Mat& best_d);

}  // namespace detail

}  // namespace tsy::bordergrow
