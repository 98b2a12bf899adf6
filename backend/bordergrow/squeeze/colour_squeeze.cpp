/*
 * Recolours the outer part of soft-edged subjects in linear light. One amount in 0..1 is settled
 * first; squeeze_donors picks with it the pixels that lend colour, and harmonic_colour_field then
 * carries the colour of the deep donors outward, one connected subject at a time. The field is
 * mixed with the source and written, re-encoded, into a float32 copy of the frame, so pixels that
 * are held or skipped keep their input value without a round trip through linear light.
 */
#include "backend/bordergrow/squeeze/colour_squeeze.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/rebuild/core_band.h"
#include "backend/bordergrow/squeeze/harmonic_field.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/pyramid.h"
#include "backend/bordergrow/squeeze/squeeze_donors.h"

namespace tsy::bordergrow {

// The radius is applied last, so it wins over the floor of 1: depth 10 with radius 3 gives min(3,
// 5) = 3, and depth 1 with radius 3 gives min(3, 1) = 1.
double squeeze_join_width(double largest_depth, double radius) {
    return std::min(radius, std::max(0.5 * largest_depth, 1.0));
}

cv::Mat smooth_colour_squeeze(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                              const ColourSqueezeOptions& options) {
    cv::Mat a;
    alpha.convertTo(a, CV_32F);
    double amount = 0.0;
    if (options.amount) {
        amount = *options.amount;
    } else {
        cv::Mat t;
        travel.convertTo(t, CV_32F);
        const cv::Mat share = _squeeze_share(t, width);
        if (share.empty()) throw ValueError("zero-size array has no maximum");
        cv::minMaxLoc(share, nullptr, &amount);
    }
    amount = std::clamp(amount, 0.0, 1.0);
    // Hands back the caller's own matrix, sharing its pixels; a caller that needs a separate array
    // has to copy it.
    if (amount <= 0.0) return fg;

    const cv::Mat donors = squeeze_donors(a, travel, width, {.solid_thr = options.solid_thr, .amount = amount});
    cv::Mat fg32;
    fg.convertTo(fg32, CV_32F);
    const cv::Mat src = color_utils::to_linear(fg32, options.transfer);
    cv::Mat out;
    fg.convertTo(out, CV_32F);
    const double blend_d = smoothstep(amount / 0.1);
    const float blend = static_cast<float>(blend_d);

    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(detail::compare_mask(a, detail::Cmp::gt, 0.0), labels, stats,
                                                       centroids, 8, CV_32S);
    for (int label = 1; label < count; ++label) {
        if (options.check_cancel) options.check_cancel();
        const cv::Rect box(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                           stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
        // The bounding box may also hold pixels of a neighbouring subject, so the label is tested
        // again; dividing by 255 turns OpenCV's 255 into 1.
        const cv::Mat subject = (labels(box) == label) / 255;
        const cv::Mat known = donors(box) & subject;
        if (cv::countNonZero(known) == 0) continue;
        if (cv::countNonZero(subject & detail::compare_mask(a(box), detail::Cmp::lt, options.solid_thr)) == 0)
            continue;
        cv::Mat where = subject & detail::mask_not(known);
        if (cv::countNonZero(where) == 0) continue;
        const CoreBandGeometry geometry = core_band_geometry(known, where);
        double deepest = 0.0;
        cv::minMaxLoc(geometry.depth, nullptr, &deepest, nullptr, nullptr, known);
        const double join_width = squeeze_join_width(deepest, geometry.width);
        // If no donor is this deep, nothing is held and harmonic_colour_field answers a plain copy
        // of the source colours.
        const cv::Mat fixed = known & detail::compare_mask(geometry.depth, detail::Cmp::ge, join_width);
        cv::Mat ratio = geometry.depth / join_width;
        // The anchor weight is 16 at join_width and falls steeply outward: at half that depth
        // smoothstep is 0.5, its fourth power 1/16, and the weight 1, as strong as one neighbour.
        // This lets held and solved pixels meet without a step.
        cv::Mat weights = smoothstep(ratio);
        cv::pow(weights, 4.0, weights);
        weights = weights * 16.0;
        weights.setTo(0.0f, detail::mask_not(known));
        where = subject & detail::mask_not(fixed);

        const cv::Mat src_box = src(box);
        const cv::Mat field = harmonic_colour_field(src_box, fixed, subject,
                                                    {.anchor_weight = weights, .check_cancel = options.check_cancel});
        std::vector<cv::Point> at;
        cv::findNonZero(where, at);
        // Row i belongs to at[i], both here and in the write-back below, so the order of the list
        // must not change in between.
        cv::Mat mixed(static_cast<int>(at.size()), 3, CV_32F);
        for (int i = 0; i < mixed.rows; ++i) {
            const cv::Vec3f s = src_box.at<cv::Vec3f>(at[i]);
            const cv::Vec3f f = field.at<cv::Vec3f>(at[i]);
            for (int c = 0; c < 3; ++c) mixed.at<float>(i, c) = s[c] + blend * (f[c] - s[c]);
        }
        const cv::Mat encoded = color_utils::from_linear(mixed, options.transfer);
        cv::Mat out_box = out(box);
        for (int i = 0; i < encoded.rows; ++i)
            for (int c = 0; c < 3; ++c) out_box.at<cv::Vec3f>(at[i])[c] = encoded.at<float>(i, c);
    }
    return out;
}

}  // namespace tsy::bordergrow
