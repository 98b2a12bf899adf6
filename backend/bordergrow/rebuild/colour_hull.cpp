/*
 * Computes the scalar triple product row by row, on the host through one template for both float
 * types and on the device through elementwise operations on whole columns. Both forms check their
 * inputs first, then build the cross product v x w and dot it with u, keeping the same order of
 * operations.
 */
#include "backend/bordergrow/rebuild/colour_hull.h"

#include "backend/base/core/errors.h"

namespace tsy::bordergrow {

namespace {

// T must be the element type of all four arrays, and `out` must already hold one row per input
// row. Intermediates stay in T, so float32 input is not widened. For the unit axes x, y, z, cx is
// 1 * 1 - 0 * 0 = 1 and the answer is 1; swapping v and w makes it -1.
template <class T>
void triple_products(const cv::Mat& u, const cv::Mat& v, const cv::Mat& w, cv::Mat& out) {
    for (int i = 0; i < u.rows; ++i) {
        const T* a = u.ptr<T>(i);
        const T* b = v.ptr<T>(i);
        const T* c = w.ptr<T>(i);
        const T cx = b[1] * c[2] - b[2] * c[1];
        const T cy = b[2] * c[0] - b[0] * c[2];
        const T cz = b[0] * c[1] - b[1] * c[0];
        out.at<T>(i, 0) = a[0] * cx + a[1] * cy + a[2] * cz;
    }
}

}  // namespace

cv::Mat vol(const cv::Mat& u, const cv::Mat& v, const cv::Mat& w) {
    const auto fits = [&](const cv::Mat& m) {
        return m.dims == 2 && m.channels() == 1 && m.cols == 3 && m.rows == u.rows && m.type() == u.type();
    };
    // Since all three types equal u's, testing u's depth alone covers v and w.
    if (!fits(u) || !fits(v) || !fits(w) || (u.depth() != CV_32F && u.depth() != CV_64F))
        throw ValueError("vol: u, v and w must be N x 3 arrays of one float type");
    cv::Mat out(u.rows, 1, u.type());
    if (u.depth() == CV_64F)
        triple_products<double>(u, v, w, out);
    else
        triple_products<float>(u, v, w, out);
    return out;
}

edge_extend_gpu::DeviceArrayPtr vol(const edge_extend_gpu::DeviceArrayPtr& u, const edge_extend_gpu::DeviceArrayPtr& v,
                                    const edge_extend_gpu::DeviceArrayPtr& w, edge_extend_gpu::EdgeDevice& xp) {
    using edge_extend_gpu::Arith;
    using edge_extend_gpu::DeviceArrayPtr;
    const edge_extend_gpu::ArrayInfo shape = xp.info(*u);
    // u is compared with itself too, so that its own column count, channels and depth are tested.
    for (const DeviceArrayPtr* m : {&u, &v, &w}) {
        const edge_extend_gpu::ArrayInfo i = xp.info(**m);
        if (i.cols != 3 || i.channels != 1 || i.rows != shape.rows || i.depth != shape.depth ||
            (i.depth != CV_32F && i.depth != CV_64F))
            throw ValueError("vol: u, v and w must be N x 3 arrays of one float type");
    }
    const auto col = [&](const DeviceArrayPtr& m, int k) { return xp.column(*m, k); };
    const auto mul = [&](const DeviceArrayPtr& a, const DeviceArrayPtr& b) { return xp.arith(*a, Arith::mul, *b); };
    const auto sub = [&](const DeviceArrayPtr& a, const DeviceArrayPtr& b) { return xp.arith(*a, Arith::sub, *b); };
    const auto add = [&](const DeviceArrayPtr& a, const DeviceArrayPtr& b) { return xp.arith(*a, Arith::add, *b); };
    const DeviceArrayPtr ux = col(u, 0), uy = col(u, 1), uz = col(u, 2);
    const DeviceArrayPtr vx = col(v, 0), vy = col(v, 1), vz = col(v, 2);
    const DeviceArrayPtr wx = col(w, 0), wy = col(w, 1), wz = col(w, 2);
    const DeviceArrayPtr cx = sub(mul(vy, wz), mul(vz, wy));
    const DeviceArrayPtr cy = sub(mul(vz, wx), mul(vx, wz));
    const DeviceArrayPtr cz = sub(mul(vx, wy), mul(vy, wx));
    // Summed left to right as in triple_products; float addition is not associative, so another
    // grouping could change the last bits.
    return add(add(mul(ux, cx), mul(uy, cy)), mul(uz, cz));
}

}  // namespace tsy::bordergrow
