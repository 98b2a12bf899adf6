/*
 * Computes the scalar triple product u · (v × w) for each row of three N x 3 arrays, in their own
 * float type.
 */
#include "backend/bordergrow/colour_hull.h"

#include "backend/base/core/errors.h"

namespace tsy::bordergrow {

namespace {

template <class T>
void triple_products(const cv::Mat& u, const cv::Mat& v, const cv::Mat& w, cv::Mat& out) {
    for (int i = 0; i < u.rows; ++i) {
        const T* a = u.ptr<T>(i);
        const T* b = v.ptr<T>(i);
        const T* c = w.ptr<T>(i);
        // The cross product v × w; for the unit axes x, y, z it is (1, 0, 0) and the result 1,
        // while swapping v and w gives -1.
        const T cx = b[1] * c[2] - b[2] * c[1];
        const T cy = b[2] * c[0] - b[0] * c[2];
        const T cz = b[0] * c[1] - b[1] * c[0];
        out.at<T>(i, 0) = a[0] * cx + a[1] * cy + a[2] * cz;
    }
}

}  // namespace

cv::Mat vol(const cv::Mat& u, const cv::Mat& v, const cv::Mat& w) {
    // Run on `u` too, where the row and type comparisons hold trivially and the shape checks
    // count.
    const auto fits = [&](const cv::Mat& m) {
        return m.dims == 2 && m.channels() == 1 && m.cols == 3 && m.rows == u.rows && m.type() == u.type();
    };
    if (!fits(u) || !fits(v) || !fits(w) || (u.depth() != CV_32F && u.depth() != CV_64F))
        throw ValueError("vol: u, v and w must be N x 3 arrays of one float type");
    cv::Mat out(u.rows, 1, u.type());
    if (u.depth() == CV_64F)
        triple_products<double>(u, v, w, out);
    else
        triple_products<float>(u, v, w, out);
    return out;
}

}  // namespace tsy::bordergrow
