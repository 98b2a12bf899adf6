#pragma once
// The straightforward whole-array colour hull projection: one pass over all points per
// tetrahedron face, vertex, edge and triangle, each step making its own N x 3 and N x 1
// float32 temporaries, one thread. The oracle of the fused projection.
#include <opencv2/core.hpp>

namespace tsy::bordergrow::reference {

// N x 1 CV_8U containment of N x 3 float32 points in K x N CV_32FC3 candidates.
cv::Mat hull_inside(const cv::Mat& p, const cv::Mat& c);
// N x 3 float32 nearest points over the candidates' vertices, edges and triangles.
cv::Mat hull_faces(const cv::Mat& p, const cv::Mat& c);
// Containment, then the face search on the rows outside, written back at those rows.
cv::Mat hull_projection(const cv::Mat& p, const cv::Mat& c);

}  // namespace tsy::bordergrow::reference
