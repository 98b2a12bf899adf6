#pragma once
// The colour hull projection of Edge Fix, fused per colour: each colour is tested against
// the tetrahedra of four of its own candidates and, when it lies in none, moved to the
// nearest point of its candidates' vertices, edges and triangles. Colours run in parallel
// pieces. Every value is float32 and the operations run in the order of the whole-array
// form (vol as u . (v x w), sums left to right), so with contraction off the answer equals
// the whole-array computation bit for bit. Shared by the host path of Edge Fix and by
// devices that run the projection as one computation.
#include <opencv2/core.hpp>

namespace tsy::edge_extend_gpu {

// The flatness bound of tetrahedra and triangles, relative to the edges that span them.
inline constexpr float HULL_FLAT = 1e-06f;

// Checks the shapes: `points` N x 3 of one channel, `candidates` K x N of 3 channels (K 0
// may be an empty array); raises ValueError naming `who` otherwise. Answers K.
int hull_shape(const cv::Mat& points, const cv::Mat& candidates, const char* who);

// N x 3 float32 points as a contiguous copy and K x N CV_32FC3 candidates.
cv::Mat hull_points32(const cv::Mat& points);
cv::Mat hull_candidates32(const cv::Mat& candidates);

// N x 1 CV_8U, 1 where the point lies in a non-flat tetrahedron of four of its candidates
// (boundary included). Inputs as hull_points32 / hull_candidates32 answer them.
cv::Mat hull_inside_fused(const cv::Mat& p, const cv::Mat& c);
// The nearest point over all vertices, edges and triangles of each point's candidates,
// N x 3 float32 (a copy of p when K is 0).
cv::Mat hull_faces_fused(const cv::Mat& p, const cv::Mat& c);
// The whole projection: inside rows copied bit for bit, the others their nearest hull
// point.
cv::Mat hull_project_fused(const cv::Mat& p, const cv::Mat& c);

// The triangle step for one colour: the closest point q of triangle (a, b, c) to p and its
// distance; replaces best and best_d only where strictly closer.
void closest_on_triangle(const float* p, const float* a, const float* b, const float* c, float* best,
                         float& best_d);

}  // namespace tsy::edge_extend_gpu
