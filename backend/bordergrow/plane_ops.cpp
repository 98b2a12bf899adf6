/*
 * Supplies the basic plane operations: copies, threshold and non-zero masks, and the shape checks
 * that raise ValueError. The mask functions check the shape, allocate the result, then choose a
 * typed row loop once by element depth. Copies and comparisons go through over_rows, which may run
 * bands in parallel, so a body may write only to its own rows. Masks hold 0 and 1, not OpenCV's
 * usual 0 and 255, and mask_not and callers that combine masks build on that.
 */
#include "backend/bordergrow/plane_ops.h"

#include <cstdint>

#include <opencv2/core/utility.hpp>

#include "backend/bordergrow/image/validators.h"

#include "backend/base/core/errors.h"

namespace tsy::bordergrow::detail {

namespace {

// Planes of at least this many elements are worked on over the cores, in bands of rows.
constexpr std::int64_t SPLIT_ELEMENTS = 1 << 18;

// `body(from, to)` over the rows of a picture of `rows` x `cols` elements: in bands of rows
// over the cores when it is large, else at once.
template <class Body>
void over_rows(int rows, int cols, const Body& body) {
    // The product is taken in 64 bits so a huge picture cannot overflow int. A 512 x 512 plane has
    // exactly 262144 elements and is split; 512 x 511 runs on the calling thread.
    if (static_cast<std::int64_t>(rows) * cols < SPLIT_ELEMENTS) {
        body(0, rows);
        return;
    }
    cv::parallel_for_(cv::Range(0, rows), [&body](const cv::Range& range) { body(range.start, range.end); });
}

template <class T, class V, class Test>
void compare_rows_by(const cv::Mat& plane, V thr, cv::Mat& out, int from, int to, Test test) {
    for (int r = from; r < to; ++r) {
        const T* p = plane.ptr<T>(r);
        uchar* o = out.ptr<uchar>(r);
        for (int c = 0; c < plane.cols; ++c) o[c] = test(static_cast<V>(p[c]), thr) ? 1 : 0;
    }
}

// The comparison chosen once for the rows, not for each element: the loop is then one the
// compiler can work on several elements at a time.
template <class T, class V>
void compare_rows_in(const cv::Mat& plane, Cmp op, V thr, cv::Mat& out, int from, int to) {
    switch (op) {
        // A NaN fails all four comparisons and gives 0, so on float planes the gt mask is not
        // simply the inverse of the le mask.
        case Cmp::gt: compare_rows_by<T>(plane, thr, out, from, to, [](V v, V t) { return v > t; }); break;
        case Cmp::ge: compare_rows_by<T>(plane, thr, out, from, to, [](V v, V t) { return v >= t; }); break;
        case Cmp::lt: compare_rows_by<T>(plane, thr, out, from, to, [](V v, V t) { return v < t; }); break;
        case Cmp::le: compare_rows_by<T>(plane, thr, out, from, to, [](V v, V t) { return v <= t; }); break;
    }
}

template <class T, class V>
void compare_rows(const cv::Mat& plane, Cmp op, V thr, cv::Mat& out) {
    // Capturing by reference is sound because over_rows returns only after every band is done.
    over_rows(plane.rows, plane.cols, [&](int from, int to) { compare_rows_in<T, V>(plane, op, thr, out, from, to); });
}

template <class T>
void nonzero_rows(const cv::Mat& m, cv::Mat& out) {
    for (int r = 0; r < m.rows; ++r) {
        const T* p = m.ptr<T>(r);
        uchar* o = out.ptr<uchar>(r);
        // NaN differs from 0 and so counts as set, while negative zero equals 0 and does not.
        for (int c = 0; c < m.cols; ++c) o[c] = p[c] != T(0) ? 1 : 0;
    }
}

}  // namespace

cv::Mat copy_of(const cv::Mat& m) {
    // A Mat of more than two dimensions reports rows and cols as -1, so it cannot be cut into
    // bands of rows.
    if (m.empty() || m.dims > 2) return m.clone();
    cv::Mat out(m.size(), m.type());
    // Channels count toward the size, as the work grows with them. The result is allocated
    // beforehand, so each copyTo finds a matching size and type and writes into its band without
    // reallocating.
    over_rows(m.rows, m.cols * m.channels(),
              [&m, &out](int from, int to) { m.rowRange(from, to).copyTo(out.rowRange(from, to)); });
    return out;
}

void copy_into(const cv::Mat& from, cv::Mat& to) {
    // On a mismatch copyTo may give the target a new buffer. When everything matches, the target
    // keeps its buffer, and other headers on the same data see the new values.
    if (from.dims > 2 || to.dims > 2 || from.size() != to.size() || from.type() != to.type()) {
        from.copyTo(to);
        return;
    }
    over_rows(from.rows, from.cols * from.channels(),
              [&from, &to](int first, int last) { from.rowRange(first, last).copyTo(to.rowRange(first, last)); });
}

cv::Mat compare_mask(const cv::Mat& plane, Cmp op, double threshold) {
    require_plane(plane, "compare_mask");
    cv::Mat out(plane.size(), CV_8U);
    switch (plane.depth()) {
        case CV_8U: compare_rows<uchar, double>(plane, op, threshold, out); break;
        case CV_8S: compare_rows<schar, double>(plane, op, threshold, out); break;
        case CV_16U: compare_rows<ushort, double>(plane, op, threshold, out); break;
        case CV_16S: compare_rows<short, double>(plane, op, threshold, out); break;
        case CV_32S: compare_rows<int, double>(plane, op, threshold, out); break;
        // The threshold is narrowed to float as well. A stored 0.1f is then not greater than a
        // threshold of 0.1, whereas widened to double it would be.
        case CV_32F: compare_rows<float, float>(plane, op, static_cast<float>(threshold), out); break;
        case CV_64F: compare_rows<double, double>(plane, op, threshold, out); break;
        // Remaining depths, such as half floats, are compared through a float32 copy.
        default: {
            cv::Mat f;
            plane.convertTo(f, CV_32F);
            compare_rows<float, float>(f, op, static_cast<float>(threshold), out);
        }
    }
    return out;
}

cv::Mat bool_mask(const cv::Mat& m) {
    require_plane(m, "mask");
    cv::Mat out(m.size(), CV_8U);
    switch (m.depth()) {
        case CV_8U: nonzero_rows<uchar>(m, out); break;
        case CV_8S: nonzero_rows<schar>(m, out); break;
        case CV_16U: nonzero_rows<ushort>(m, out); break;
        case CV_16S: nonzero_rows<short>(m, out); break;
        case CV_32S: nonzero_rows<int>(m, out); break;
        case CV_32F: nonzero_rows<float>(m, out); break;
        case CV_64F: nonzero_rows<double>(m, out); break;
        default: {
            cv::Mat f;
            m.convertTo(f, CV_32F);
            nonzero_rows<float>(f, out);
        }
    }
    return out;
}

cv::Mat mask_not(const cv::Mat& a) {
    // Reducing to 0/1 first makes the subtraction a true inversion: a float 0.25 becomes 1 and
    // then 0, not 0.75.
    cv::Mat out = 1 - bool_mask(a);
    return out;
}

std::string shape_text(const cv::Mat& m) { return validators::shape_text(m); }

void require_plane(const cv::Mat& m, const std::string& what) {
    // A default-constructed Mat passes, having no dimensions and one channel, so the mask
    // functions answer it with an empty mask.
    if (m.dims > 2 || m.channels() != 1)
        throw ValueError(what + ": expected an H x W plane, got shape " + shape_text(m));
}

void require_size(const cv::Mat& m, cv::Size size, const std::string& what) {
    // The dimension test must come first, because size() is defined for at most two dimensions.
    // Channels are not checked, which lets colour images through.
    if (m.dims > 2 || m.size() != size)
        throw ValueError(what + ": shape " + shape_text(m) + " does not match the frame's " +
                         std::to_string(size.height) + " x " + std::to_string(size.width));
}

}  // namespace tsy::bordergrow::detail
