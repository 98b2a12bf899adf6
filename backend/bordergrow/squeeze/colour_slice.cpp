/*
 * Shifts the colour or the density of a matte's soft edge along the matte's slope, by a signed
 * travel in pixels. Colour is either handed to smooth_colour_squeeze or resampled through position
 * maps, which a caller may build beforehand with colour_slice_maps; density is changed directly
 * from the local slope. Both slices write only to the open band, where alpha lies strictly between
 * 0 and the solid threshold, and leave the other pixels' values as they were.
 */
#include "backend/bordergrow/squeeze/colour_slice.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/cv_ops.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/squeeze/colour_squeeze.h"
#include "backend/bordergrow/matte_measures.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/squeeze/squeeze_donors.h"

namespace tsy::bordergrow {

namespace {

// The matte as a contiguous float32 plane, the caller's data when it already is one.
cv::Mat float_plane(const cv::Mat& alpha) {
    const cv::Mat plane = validators::one_plane(alpha);
    cv::Mat a;
    // The result can share the caller's memory, so whoever means to write must clone it first.
    if (plane.type() == CV_32F && plane.isContinuous()) return plane;
    plane.convertTo(a, CV_32F);
    return a;
}

cv::Mat open_band(const cv::Mat& a, double solid_thr) {
    return detail::compare_mask(a, detail::Cmp::gt, 0.0) & detail::compare_mask(a, detail::Cmp::lt, solid_thr);
}

// True as soon as one value in any channel is below zero; NaN and -0.0 do not count.
bool any_negative(const cv::Mat& travel) {
    cv::Mat t;
    travel.convertTo(t, CV_64F);
    const cv::Mat flat = t.reshape(1);
    for (int y = 0; y < flat.rows; ++y) {
        const double* p = flat.ptr<double>(y);
        for (int x = 0; x < flat.cols; ++x)
            if (p[x] < 0.0) return true;
    }
    return false;
}

}  // namespace

std::pair<cv::Mat, cv::Mat> colour_slice_maps(const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                                              const SliceMapsOptions& options) {
    const cv::Mat a = float_plane(alpha);
    const cv::Size size = a.size();
    cv::Mat blurred;
    cv::GaussianBlur(a, blurred, cv::Size(0, 0), detail::GRID_SIGMA_PX);
    const auto [dy, dx] = _gradient(blurred);
    // The floor keeps a flat area from dividing zero by zero: its direction becomes 0 and the
    // pixel maps to itself.
    const cv::Mat length = cv::max(cv_ops::magnitude(dx, dy), std::numeric_limits<float>::min());
    const cv::Mat nx = dx / length, ny = dy / length;

    // The direction comes from the blurred matte, but the steepness is taken from the matte
    // itself.
    const auto [gy, gx] = _gradient(a);
    const cv::Mat w = detail::broadcast_plane(width, size, "colour_slice_maps: width");
    const cv::Mat t_in = detail::broadcast_plane(travel, size, "colour_slice_maps: travel");
    // Slope times width scales the travel. With width 4, a slope of 0.25 gives the full travel,
    // while 0.1 gives 0.4 of it, so -2 becomes -0.8.
    cv::Mat ramp = cv_ops::magnitude(gx, gy).mul(w);
    ramp = cv::min(cv::max(ramp, 0.0), 1.0);
    const cv::Mat t = t_in.mul(ramp);

    cv::Mat d_solid, d_empty;
    // Each transform measures the distance to the nearest zero of its mask: here the nearest solid
    // pixel, below the nearest empty one.
    cv::distanceTransform(detail::compare_mask(a, detail::Cmp::lt, options.solid_thr), d_solid, cv::DIST_L2, 3);
    cv::distanceTransform(detail::compare_mask(a, detail::Cmp::gt, 0.0), d_empty, cv::DIST_L2, 3);
    const cv::Mat lower = -d_solid;
    // Stops a sample from running past the band: a travel of -3 with solid 2 pixels away becomes
    // -2, and positive travel is held by the distance to empty in the same way.
    const cv::Mat bounded = cv::min(cv::max(t, lower), d_empty);

    cv::Mat map_x(size, CV_32F), map_y(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        const float* pt = bounded.ptr<float>(y);
        const float* px = nx.ptr<float>(y);
        const float* py = ny.ptr<float>(y);
        float* mx = map_x.ptr<float>(y);
        float* my = map_y.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            // Remap wants the position to read from, hence the minus. At x = 10 with direction 1,
            // a travel of -2 reads from 12, towards the solid side.
            mx[x] = static_cast<float>(x) - pt[x] * px[x];
            my[x] = static_cast<float>(y) - pt[x] * py[x];
        }
    }
    return {map_x, map_y};
}

cv::Mat slice_colour_along_band(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                                const ColourSliceOptions& options) {
    const cv::Mat a = float_plane(alpha);
    const cv::Mat band = open_band(a, options.solid_thr);
    // With no open band the input itself comes back, in its own type and sharing its data; the
    // resampling path below returns a new float32 picture.
    if (cv::countNonZero(band) == 0) return fg;
    // One negative travel anywhere, even outside the band, sends the whole frame to the squeeze,
    // and options.maps is then not used.
    const bool squeeze = (options.amount && *options.amount > 0.0) || any_negative(travel);
    if (squeeze)
        return smooth_colour_squeeze(fg, a, travel, width,
                                     {.solid_thr = options.solid_thr,
                                      .transfer = options.transfer,
                                      .amount = options.amount,
                                      .check_cancel = options.check_cancel});
    const auto [map_x, map_y] =
        options.maps ? *options.maps : colour_slice_maps(a, travel, width, {.solid_thr = options.solid_thr});
    cv::Mat src;
    if (fg.depth() == CV_32F && fg.isContinuous()) src = fg;
    else fg.convertTo(src, CV_32F);
    // Checked before sampling, since the masked copy at the end needs picture, maps and band to be
    // the same size.
    if (src.size() != band.size())
        throw ValueError("slice_colour_along_band: colour " + detail::shape_text(fg) + " and matte " +
                         detail::shape_text(a) + " differ in size");
    if (map_x.size() != band.size() || map_y.size() != band.size())
        throw ValueError("slice_colour_along_band: maps of another size than the matte");
    cv::Mat moved;
    if (src.channels() <= 4) {
        cv::remap(src, moved, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    } else {
        // Pictures of more than four channels are sampled plane by plane through the same maps, so
        // their channels stay aligned.
        std::vector<cv::Mat> planes, out_planes;
        cv::split(src, planes);
        for (const cv::Mat& p : planes) {
            cv::Mat m;
            cv::remap(p, m, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            out_planes.push_back(m);
        }
        cv::merge(out_planes, moved);
    }
    // src may be the caller's own picture, so the band is written into a copy.
    cv::Mat out = src.clone();
    moved.copyTo(out, band);
    return out;
}

cv::Mat slice_matte_density(const cv::Mat& alpha, const cv::Mat& travel, const DensitySliceOptions& options) {
    const cv::Mat a = float_plane(alpha);
    const cv::Mat band = open_band(a, options.solid_thr);
    // Cloned because a may be the caller's own matte.
    if (cv::countNonZero(band) == 0) return a.clone();
    const auto [gy, gx] = _gradient(a);
    const cv::Mat slope = cv_ops::magnitude(gx, gy);
    const cv::Mat t = detail::broadcast_plane(travel, a.size(), "slice_matte_density: travel");
    cv::Mat out = a.clone();
    for (int y = 0; y < a.rows; ++y) {
        const uchar* pb = band.ptr<uchar>(y);
        const float* pa = a.ptr<float>(y);
        const float* ps = slope.ptr<float>(y);
        const float* pt = t.ptr<float>(y);
        float* po = out.ptr<float>(y);
        // First-order shift: alpha 0.5 with slope 0.25 and travel -1 becomes 0.25. The clamp holds
        // large travels within 0 to 1.
        for (int x = 0; x < a.cols; ++x)
            if (pb[x]) po[x] = std::clamp(pt[x] * ps[x] + pa[x], 0.0f, 1.0f);
    }
    return out;
}

}  // namespace tsy::bordergrow
