/*
 * Sends a hull projection of host colours to the Edge Fix device when there is one and otherwise
 * to the fused host kernels, after a shape check. The device overload passes its arrays straight
 * on. The host stages in detail can also be called one by one; the projection, containment and
 * face stages share float_inputs as their gate, while the triangle step checks its rows itself and
 * works on copies.
 */
#include "backend/bordergrow/rebuild/hull_projection.h"

#include "backend/base/core/errors.h"
#include "backend/bordergrow/rebuild/edge_hull.h"

namespace tsy::bordergrow {

namespace eg = edge_extend_gpu;

cv::Mat hull_projection(const cv::Mat& points, const cv::Mat& candidates) {
    eg::hull_shape(points, candidates, "hull_projection");
    if (const auto dev = eg::device()) {
        const eg::DeviceArrayPtr p = dev->asarray(points), c = dev->asarray(candidates);
        // The temporary result pointer lives until the end of this full expression, so the device
        // array still exists while asnumpy reads it.
        return dev->asnumpy(*dev->hull_project(*p, *c));
    }
    // The conversion has to come first, because hull_projection_xp raises ValueError for any depth
    // other than float32.
    return detail::hull_projection_xp(eg::hull_points32(points), eg::hull_candidates32(candidates));
}

eg::DeviceArrayPtr hull_projection(const eg::DeviceArray& points, const eg::DeviceArray& candidates,
                                   eg::EdgeDevice& xp) {
    return xp.hull_project(points, candidates);
}

namespace detail {

namespace {

void float_inputs(const cv::Mat& p, const cv::Mat& c, const char* who) {
    eg::hull_shape(p, c, who);
    // An empty candidate matrix is exempt from the depth check, since a default cv::Mat reports
    // CV_8U.
    if (p.depth() != CV_32F || (!c.empty() && c.depth() != CV_32F))
        throw ValueError(std::string(who) + ": points and candidates must be float32");
}

cv::Mat rows3(const cv::Mat& m, int n, const char* who) {
    if (m.rows != n || m.cols != 3 || m.type() != CV_32F)
        throw ValueError(std::string(who) + ": every triangle corner must be N x 3 float32 rows");
    return m.isContinuous() ? m : m.clone();
}

}  // namespace

cv::Mat hull_projection_xp(const cv::Mat& p, const cv::Mat& c) {
    float_inputs(p, c, "hull_projection");
    return eg::hull_project_fused(eg::hull_points32(p), eg::hull_candidates32(c));
}

cv::Mat hull_inside_xp(const cv::Mat& p, const cv::Mat& c) {
    float_inputs(p, c, "hull_inside");
    return eg::hull_inside_fused(eg::hull_points32(p), eg::hull_candidates32(c));
}

cv::Mat hull_faces_xp(const cv::Mat& p, const cv::Mat& c) {
    float_inputs(p, c, "hull_faces");
    return eg::hull_faces_fused(eg::hull_points32(p), eg::hull_candidates32(c));
}

std::pair<cv::Mat, cv::Mat> closest_on_triangles(const cv::Mat& p, const cv::Mat& a, const cv::Mat& b,
                                                 const cv::Mat& c, const cv::Mat& best, const cv::Mat& best_d) {
    const int n = p.rows;
    const cv::Mat pp = rows3(p, n, "closest_on_triangles"), aa = rows3(a, n, "closest_on_triangles"),
                  bb = rows3(b, n, "closest_on_triangles"), cc = rows3(c, n, "closest_on_triangles");
    // rows3 may return a header on the caller's own data, and the loop writes into nb, hence the
    // clone.
    cv::Mat nb = rows3(best, n, "closest_on_triangles").clone();
    if (best_d.total() != static_cast<size_t>(n) || best_d.type() != CV_32F)
        throw ValueError("closest_on_triangles: best_d must hold N float32 distances");
    // The reshape accepts the N distances as a row or a column.
    cv::Mat nd = best_d.reshape(1, n).clone();
    for (int i = 0; i < n; ++i)
        eg::closest_on_triangle(pp.ptr<float>(i), aa.ptr<float>(i), bb.ptr<float>(i), cc.ptr<float>(i),
                                nb.ptr<float>(i), nd.at<float>(i));
    return {nb, nd};
}

}  // namespace detail

}  // namespace tsy::bordergrow
