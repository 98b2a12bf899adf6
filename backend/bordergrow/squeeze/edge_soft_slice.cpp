/*
 * Pulls a window's colour, and for soft edges its matte, toward the body by two dials. The edge
 * blur is looked up or measured first, then decides per pixel which dial sets the travel; the
 * colour slice and the density slice both work from that travel and from the same float copy of
 * the matte. The answers never share pixels with the caller's inputs.
 */
#include "backend/bordergrow/squeeze/edge_soft_slice.h"

#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/squeeze/colour_slice.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/squeeze/slice_guide.h"
#include "backend/bordergrow/squeeze/two_colour.h"

namespace tsy::edge_soft_slice {

namespace bg = bordergrow;

cv::Mat edge_blur(const cv::Mat& plate_linear, const cv::Mat& alpha, const bg::ArrayModule&,
                  const EdgeBlurOptions&) {
    // The nearest-pixel lookups inside the band width take the device themselves.
    return bg::edge_band_width(plate_linear, alpha, {.transfer = "linear"});
}

namespace {

cv::Mat float_copy(const cv::Mat& m) {
    cv::Mat out;
    m.convertTo(out, CV_32F);
    return out;
}

}  // namespace

std::pair<cv::Mat, cv::Mat> squeeze(const cv::Mat& fg_linear, const cv::Mat& matte, const cv::Mat& plate_linear,
                                    const SqueezeOptions& options) {
    const cv::Mat a = float_copy(validators::one_plane(matte));
    const bool has_solid = cv::countNonZero(bg::detail::compare_mask(a, bg::detail::Cmp::ge, bg::detail::SOLID_THR));
    const bool has_empty = cv::countNonZero(bg::detail::compare_mask(a, bg::detail::Cmp::le, 0.0));
    // Without both sides the band width is the distance transform's no-source value,
    // which would squeeze everything.
    if (!has_solid || !has_empty) return {float_copy(fg_linear), a};

    cv::Mat blur;
    // The lookup goes from the solve's own store to the geometry cache and only then to a fresh
    // measurement. An empty matrix counts as absent, and a fresh reading is kept in the geometry
    // cache alone.
    if (options.keep) {
        if (const cv::Mat* kept = options.keep->find<cv::Mat>("blur")) blur = *kept;
    }
    if (blur.empty() && options.geometry) {
        if (const cv::Mat* kept = options.geometry->store().find<cv::Mat>("edge_blur")) blur = *kept;
    }
    if (blur.empty()) {
        blur = edge_blur(plate_linear, a, options.xp, {.matte_keep = options.geometry});
        if (options.geometry) options.geometry->store().set("edge_blur", blur);
    }
    const cv::Mat soft_edge = bg::detail::compare_mask(blur, bg::detail::Cmp::ge, options.soft_from);
    cv::Mat travel = bg::slice_travel(blur, options.hard);
    const cv::Mat soft_travel = bg::slice_travel(blur, options.soft);
    // Overwrites the hard dial's travel only under the mask: with soft_from 8, a blur of 7 keeps
    // the hard travel and a blur of 8 takes the soft one.
    soft_travel.copyTo(travel, soft_edge);

    cv::Mat colour = bg::slice_colour_along_band(fg_linear, a, travel, blur, {.transfer = "linear"});
    // The colour slice may answer its input itself; equal data pointers reveal that, and the copy
    // keeps the result independent of fg_linear.
    if (colour.data == fg_linear.data) colour = float_copy(fg_linear);
    cv::Mat squeezed = a;
    if (options.soft < 0.0) {
        // Hard edges keep zero travel here, so the density slice leaves their alpha as it is.
        cv::Mat matte_travel = cv::Mat::zeros(a.size(), CV_32F);
        soft_travel.copyTo(matte_travel, soft_edge);
        squeezed = bg::slice_matte_density(a, matte_travel);
    }
    return {colour, squeezed};
}

}  // namespace tsy::edge_soft_slice
