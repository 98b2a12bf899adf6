#include "backend/bordergrow/plane_ops.h"

#include "backend/bordergrow/image/validators.h"

#include "backend/base/core/errors.h"

namespace tsy::bordergrow::detail {

namespace {

template <class T, class V>
void compare_rows(const cv::Mat& plane, Cmp op, V thr, cv::Mat& out) {
    for (int r = 0; r < plane.rows; ++r) {
        const T* p = plane.ptr<T>(r);
        uchar* o = out.ptr<uchar>(r);
        for (int c = 0; c < plane.cols; ++c) {
            const V v = static_cast<V>(p[c]);
            bool b = false;
            switch (op) {
                case Cmp::gt: b = v > thr; break;
                case Cmp::ge: b = v >= thr; break;
                case Cmp::lt: b = v < thr; break;
                case Cmp::le: b = v <= thr; break;
            }
            o[c] = b ? 1 : 0;
        }
    }
}

template <class T>
void nonzero_rows(const cv::Mat& m, cv::Mat& out) {
    for (int r = 0; r < m.rows; ++r) {
        const T* p = m.ptr<T>(r);
        uchar* o = out.ptr<uchar>(r);
        for (int c = 0; c < m.cols; ++c) o[c] = p[c] != T(0) ? 1 : 0;
    }
}

}  // namespace

cv::Mat compare_mask(const cv::Mat& plane, Cmp op, double threshold) {
    require_plane(plane, "compare_mask");
    cv::Mat out(plane.size(), CV_8U);
    switch (plane.depth()) {
        case CV_8U: compare_rows<uchar, double>(plane, op, threshold, out); break;
        case CV_8S: compare_rows<schar, double>(plane, op, threshold, out); break;
        case CV_16U: compare_rows<ushort, double>(plane, op, threshold, out); break;
        case CV_16S: compare_rows<short, double>(plane, op, threshold, out); break;
        case CV_32S: compare_rows<int, double>(plane, op, threshold, out); break;
        case CV_32F: compare_rows<float, float>(plane, op, static_cast<float>(threshold), out); break;
        case CV_64F: compare_rows<double, double>(plane, op, threshold, out); break;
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
    cv::Mat out = 1 - bool_mask(a);
    return out;
}

std::string shape_text(const cv::Mat& m) { return validators::shape_text(m); }

void require_plane(const cv::Mat& m, const std::string& what) {
    if (m.dims > 2 || m.channels() != 1)
        throw ValueError(what + ": expected an H x W plane, got shape " + shape_text(m));
}

void require_size(const cv::Mat& m, cv::Size size, const std::string& what) {
    if (m.dims > 2 || m.size() != size)
        throw ValueError(what + ": shape " + shape_text(m) + " does not match the frame's " +
                         std::to_string(size.height) + " x " + std::to_string(size.width));
}

}  // namespace tsy::bordergrow::detail
