/*
 * Finds the nearest known pixel for a whole frame, fills images from it, and writes a plate's
 * colour where a matte is empty. nearest_index and nearest_colour turn the mask into 0/1, try
 * _device_nearest, and use OpenCV's labelled transform when that gives no lookup. The host route
 * takes two passes: known pixels fill a table by label, then every pixel reads its answer from the
 * table. _outside_is_the_plate is independent of the lookup and is driven by alpha alone.
 */
#include "backend/bordergrow/nearest_fill.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_gpu.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

namespace {

// OpenCV's labelled transform of the pixels that are not known: each pixel's distance to
// the nearest known pixel, and the label of that pixel (every known pixel its own).
void labelled_transform(const cv::Mat& known, cv::Mat& dist, cv::Mat& labels) {
    // distanceTransform measures to the nearest zero pixel, so the mask is inverted to make known
    // pixels the zeros. DIST_LABEL_PIXEL gives each of them a label of its own; labels per
    // connected component would merge neighbours and break the tables built from them.
    cv::distanceTransform(detail::mask_not(known), dist, labels, cv::DIST_L2, 3, cv::DIST_LABEL_PIXEL);
}

// Callers add 1 to this for their table size, because the labels index the table directly and slot
// 0 must exist too.
int largest_label(const cv::Mat& labels) {
    double hi = 0.0;
    cv::minMaxLoc(labels, nullptr, &hi);
    return static_cast<int>(hi);
}

// The header is taken by value, so a conversion replaces only this local Mat and leaves the
// caller's as it was.
cv::Mat as_type(cv::Mat m, int type) {
    if (m.type() != type) m.convertTo(m, type);
    return m;
}

// Every pixel of `img` replaced by img at (iy, ix), all channels together.
cv::Mat gather(const cv::Mat& img, const cv::Mat& iy, const cv::Mat& ix) {
    cv::Mat out(img.size(), img.type());
    // The element size covers all channels, so one memcpy moves a whole pixel whatever its type.
    const size_t elem = img.elemSize();
    for (int r = 0; r < out.rows; ++r) {
        const int* py = iy.ptr<int>(r);
        const int* px = ix.ptr<int>(r);
        uchar* po = out.ptr(r);
        for (int c = 0; c < out.cols; ++c) std::memcpy(po + c * elem, img.ptr(py[c], px[c]), elem);
    }
    return out;
}

}  // namespace

std::optional<NearestLookup> _device_nearest(const cv::Mat& known) {
    auto xp = edge_extend_gpu::device();
    if (!xp) return std::nullopt;
    // Without a known pixel there is no nearest one to search for. Returning none hands that case
    // to the host route, which has a defined answer for it.
    if (cv::countNonZero(known) == 0) return std::nullopt;
    auto ndimage = despill_gpu::array_tools(xp).ndimage;
    auto unknown = xp->asarray(detail::mask_not(known));
    auto r = ndimage->distance_transform_edt(
        *unknown, despill_gpu::EdtOptions{.return_indices = true, .float64_distances = false});
    NearestLookup out;
    out.iy = as_type(xp->asnumpy(*r.index_rows), CV_32S);
    out.ix = as_type(xp->asnumpy(*r.index_cols), CV_32S);
    out.dist = as_type(xp->asnumpy(*r.distances), CV_32F);
    return out;
}

NearestLookup nearest_index(const cv::Mat& mask) {
    const cv::Mat known = detail::bool_mask(mask);
    if (auto lookup = _device_nearest(known)) return *lookup;
    NearestLookup out;
    // An empty frame is answered here, before the transform and the label search, with empty
    // planes of the promised types.
    if (known.empty()) return {cv::Mat(known.size(), CV_32S), cv::Mat(known.size(), CV_32S),
                               cv::Mat(known.size(), CV_32F)};
    cv::Mat labels;
    labelled_transform(known, out.dist, labels);
    // Tables by label, filled from the label each known pixel carries itself, so the
    // answer does not hang on the order in which OpenCV numbers the known pixels.
    const int n = largest_label(labels) + 1;
    // The zeros matter: a label that no known pixel carries resolves to row 0, column 0.
    std::vector<int> lut_y(n, 0), lut_x(n, 0);
    for (int y = 0; y < known.rows; ++y) {
        const uchar* k = known.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        // Known pixels (0, 3) and (2, 1) with labels 1 and 2 give lut_y = 0, 0, 2 and lut_x = 0,
        // 3, 1. An unknown pixel labelled 2 then reads (2, 1).
        for (int x = 0; x < known.cols; ++x)
            if (k[x]) lut_y[l[x]] = y, lut_x[l[x]] = x;
    }
    out.iy.create(known.size(), CV_32S);
    out.ix.create(known.size(), CV_32S);
    for (int y = 0; y < known.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        int* py = out.iy.ptr<int>(y);
        int* px = out.ix.ptr<int>(y);
        for (int x = 0; x < known.cols; ++x) py[x] = lut_y[l[x]], px[x] = lut_x[l[x]];
    }
    return out;
}

std::pair<cv::Mat, cv::Mat> nearest_colour(const cv::Mat& img, const cv::Mat& mask) {
    const cv::Mat known = detail::bool_mask(mask);
    // This check must come before both routes, since img is indexed with coordinates taken from
    // the mask.
    detail::require_size(img, known.size(), "nearest_colour: image");
    if (auto lookup = _device_nearest(known)) return {gather(img, lookup->iy, lookup->ix), lookup->dist};
    if (known.empty()) return {img.clone(), cv::Mat(known.size(), CV_32F)};
    cv::Mat dist, labels;
    labelled_transform(known, dist, labels);
    const int n = largest_label(labels) + 1;
    const size_t elem = img.elemSize();
    std::vector<uchar> colours(static_cast<size_t>(n) * elem);
    // Every slot starts as the pixel at row 0, column 0, which matches the zeroed tables of
    // nearest_index when a label has no known pixel.
    for (int k = 0; k < n; ++k) std::memcpy(colours.data() + k * elem, img.ptr(0, 0), elem);
    for (int y = 0; y < known.rows; ++y) {
        const uchar* k = known.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < known.cols; ++x)
            if (k[x]) std::memcpy(colours.data() + l[x] * elem, img.ptr(y, x), elem);
    }
    cv::Mat out(img.size(), img.type());
    for (int y = 0; y < out.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* po = out.ptr(y);
        for (int x = 0; x < out.cols; ++x) std::memcpy(po + x * elem, colours.data() + l[x] * elem, elem);
    }
    return {out, dist};
}

cv::Mat _outside_is_the_plate(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& plate,
                              const OutsideOptions& options) {
    if (fg.dims > 2) throw ValueError("_outside_is_the_plate: fg must be H x W x C, got shape " +
                                      detail::shape_text(fg));
    detail::require_plane(alpha, "_outside_is_the_plate: alpha");
    detail::require_size(alpha, fg.size(), "_outside_is_the_plate: alpha");
    const int cn = fg.channels();
    cv::Mat out;
    // With copy off and float32 input, out shares fg's data and the writes below reach the caller.
    // The other two branches give out a buffer of its own.
    if (options.copy && fg.type() == CV_MAKETYPE(CV_32F, cn) && fg.dims == 2)
        out = detail::copy_of(fg);  // over the cores
    else if (options.copy || fg.depth() != CV_32F)
        fg.convertTo(out, CV_MAKETYPE(CV_32F, cn));
    else
        out = fg;
    const cv::Mat empty = detail::compare_mask(alpha, detail::Cmp::le, 0.0);
    // Leaving here comes before the plate's shape is checked, so an unsuitable plate raises an
    // error only when some pixel needs it.
    if (cv::countNonZero(empty) == 0) return out;

    const bool whole = plate.dims <= 2 && plate.size() == fg.size();
    const bool single = plate.dims <= 2 && plate.rows == 1 && plate.cols == 1;
    if (!(whole || single) || !(plate.channels() == cn || plate.channels() == 1))
        throw ValueError("_outside_is_the_plate: plate of shape " + detail::shape_text(plate) +
                         " does not broadcast to " + detail::shape_text(fg));
    // A float plate is only read, where it is.
    cv::Mat p = plate;
    // For a float32 plate p remains a view of the caller's data, so the loop must not write
    // through it.
    if (plate.depth() != CV_32F) plate.convertTo(p, CV_MAKETYPE(CV_32F, plate.channels()));
    const int pc = p.channels();
    // Each pixel on its own: bands of rows side by side.
    cv::parallel_for_(cv::Range(0, out.rows), [&](const cv::Range& rows) {
        // The last argument of parallel_for_ suggests one band per 65536 pixels and at least one:
        // a 1024 x 1024 frame asks for 16.
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* e = empty.ptr<uchar>(y);
            float* o = out.ptr<float>(y);
            const float* row = p.ptr<float>(whole ? y : 0);
            for (int x = 0; x < out.cols; ++x) {
                if (!e[x]) continue;
                // A one-colour plate pins row and column to 0. For a full plate with three
                // channels, x = 4 reads floats 12 to 14 of the row; with one channel it reads
                // float 4 and spreads it over all of fg's channels.
                const float* src = row + (whole ? x : 0) * pc;
                for (int c = 0; c < cn; ++c) o[x * cn + c] = src[pc == 1 ? 0 : c];
            }
        }
    }, std::max(1.0, static_cast<double>(out.total()) / (1 << 16)));
    return out;
}

}  // namespace tsy::bordergrow
