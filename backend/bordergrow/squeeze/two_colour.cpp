/*
 * Reads each plate pixel as a mix of two colours, that of the nearest solid matte pixel and that
 * of the nearest empty one, and uses the mix ratio as a second opinion on the matte. The fit picks
 * both colours in the plate's encoding, solves for the ratio in linear light and can measure its
 * error back in the encoding. One caller measures the matte's band and the ratio's band and keeps
 * the narrower width. The other raises soft alpha to the ratio where separation, error and local
 * colour spread all pass. Both callers test for solid and empty pixels before they ask for the
 * fit.
 */
#include "backend/bordergrow/squeeze/two_colour.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/band_measures.h"
#include "backend/bordergrow/nearest_fill.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

namespace {

// The conversion applies no scale, so alpha must already run from 0 to 1 for the thresholds to
// hold.
cv::Mat float_plane(const cv::Mat& alpha) {
    cv::Mat a;
    validators::one_plane(alpha).convertTo(a, CV_32F);
    return a;
}

// The plate's first three channels as float32, clipped to [0, 1].
cv::Mat clipped_rgb(const cv::Mat& plate_rgb) {
    // An empty plate has zero dimensions and is refused here too.
    if (plate_rgb.dims != 2 || plate_rgb.channels() < 3)
        throw ValueError("two_colour_fit: the plate needs three colour channels, got " +
                         detail::shape_text(plate_rgb));
    cv::Mat f;
    plate_rgb.convertTo(f, CV_32F);
    cv::Mat rgb;
    if (f.channels() == 3) {
        rgb = f;
    } else {
        rgb.create(f.size(), CV_32FC3);
        // Pairs of source and target channel; a fourth channel is dropped.
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&f, 1, &rgb, 1, from_to, 3);
    }
    // Values are clipped, not rescaled: an 8-bit code of 128 would become 1. Assigning to a Mat
    // evaluates the expression before the return.
    cv::Mat out = cv::min(cv::max(rgb, 0.0), 1.0);
    return out;
}

bool any_of(const cv::Mat& mask) { return cv::countNonZero(mask) > 0; }

}  // namespace

TwoColourFit two_colour_fit(const cv::Mat& plate_rgb, const cv::Mat& alpha, const TwoColourOptions& options) {
    const cv::Mat a = float_plane(alpha);
    const cv::Mat solid = detail::compare_mask(a, detail::Cmp::ge, options.solid_thr);
    const cv::Mat empty = detail::compare_mask(a, detail::Cmp::le, 0.0);
    const cv::Mat p_enc = clipped_rgb(plate_rgb);
    // The loops below index the plate by alpha's rows and columns, so the sizes must agree first.
    detail::require_size(p_enc, a.size(), "two_colour_fit: plate");
    TwoColourFit fit;
    fit.body = nearest_colour(p_enc, solid).first;
    fit.back = nearest_colour(p_enc, empty).first;
    const cv::Mat p = color_utils::to_linear(p_enc, options.transfer);
    const cv::Mat b = color_utils::to_linear(fit.body, options.transfer);
    const cv::Mat k = color_utils::to_linear(fit.back, options.transfer);
    // Where body and back are equal, num and len are both 0; this floor turns 0/0 into an implied
    // density of 0.
    const float eps = std::numeric_limits<float>::min();
    fit.implied.create(a.size(), CV_32F);
    for (int y = 0; y < a.rows; ++y) {
        const cv::Vec3f* pp = p.ptr<cv::Vec3f>(y);
        const cv::Vec3f* pb = b.ptr<cv::Vec3f>(y);
        const cv::Vec3f* pk = k.ptr<cv::Vec3f>(y);
        float* pi = fit.implied.ptr<float>(y);
        for (int x = 0; x < a.cols; ++x) {
            float num = 0.0f, len = 0.0f;
            for (int c = 0; c < 3; ++c) {
                const float d = pb[x][c] - pk[x][c];
                num += (pp[x][c] - pk[x][c]) * d;
                len += d * d;
            }
            // With back 0.2, body 0.8 and pixel 0.35 in all three channels, num is 0.27 and len
            // 1.08, giving 0.25. A solid pixel is its own body colour and so reads 1 if the back
            // colour differs.
            pi[x] = std::clamp(num / std::max(len, eps), 0.0f, 1.0f);
        }
    }
    // The residual stays unset on this path, so only callers that asked for it may dereference it.
    if (!options.want_residual) return fit;
    cv::Mat mix(a.size(), CV_32FC3);
    for (int y = 0; y < a.rows; ++y) {
        const cv::Vec3f* pb = b.ptr<cv::Vec3f>(y);
        const cv::Vec3f* pk = k.ptr<cv::Vec3f>(y);
        const float* pi = fit.implied.ptr<float>(y);
        cv::Vec3f* pm = mix.ptr<cv::Vec3f>(y);
        for (int x = 0; x < a.cols; ++x)
            for (int c = 0; c < 3; ++c) pm[x][c] = pi[x] * pb[x][c] + (1.0f - pi[x]) * pk[x][c];
    }
    // The mix is encoded again so that it compares with p_enc, which was never linearised. A
    // colour off the segment, or past its ends, shows up as distance here.
    const cv::Mat encoded = color_utils::from_linear(mix, options.transfer);
    cv::Mat residual(a.size(), CV_32F);
    for (int y = 0; y < a.rows; ++y) {
        const cv::Vec3f* pp = p_enc.ptr<cv::Vec3f>(y);
        const cv::Vec3f* pm = encoded.ptr<cv::Vec3f>(y);
        float* pr = residual.ptr<float>(y);
        for (int x = 0; x < a.cols; ++x) {
            float sum = 0.0f;
            for (int c = 0; c < 3; ++c) {
                const float d = pp[x][c] - pm[x][c];
                sum += d * d;
            }
            pr[x] = std::sqrt(sum);
        }
    }
    fit.residual = residual;
    return fit;
}

cv::Mat edge_band_width(const cv::Mat& plate_rgb, const cv::Mat& alpha, const EdgeBandOptions& options) {
    const cv::Mat a = float_plane(alpha);
    const BandThicknessOptions band{.solid_thr = options.solid_thr};
    // Returning here also means that the plate is not checked at all.
    if (!any_of(detail::compare_mask(a, detail::Cmp::ge, options.solid_thr)) ||
        !any_of(detail::compare_mask(a, detail::Cmp::le, 0.0)))
        return band_thickness(a, band);
    const TwoColourFit fit = two_colour_fit(
        plate_rgb, a, {.solid_thr = options.solid_thr, .transfer = options.transfer, .want_residual = false});
    const cv::Mat matte_width = band_thickness(a, band);
    // The implied density is measured as if it were a matte, with the same solid threshold, so the
    // two widths are comparable.
    const cv::Mat picture_width = band_thickness(fit.implied, band);
    cv::Mat out = cv::min(matte_width, picture_width);
    return out;
}

cv::Mat lift_thin_alpha(const cv::Mat& plate_rgb, const cv::Mat& alpha, const LiftOptions& options) {
    cv::Mat a = float_plane(alpha);
    // The final copy writes into a, so it must not share the caller's pixels.
    if (a.data == alpha.data) a = a.clone();
    const cv::Mat solid = detail::compare_mask(a, detail::Cmp::ge, options.solid_thr);
    const cv::Mat empty = detail::compare_mask(a, detail::Cmp::le, 0.0);
    const cv::Mat soft = detail::compare_mask(a, detail::Cmp::gt, 0.0) & detail::mask_not(solid);
    if (!any_of(solid) || !any_of(empty) || !any_of(soft)) return a;
    // want_residual keeps its default of true, which the dereference of fit.residual below relies
    // on.
    const TwoColourFit fit = two_colour_fit(plate_rgb, a, {.solid_thr = options.solid_thr, .transfer = options.transfer});

    // Distance between the two colours in the plate's encoding; when it is small, slight noise
    // swings the implied ratio widely.
    cv::Mat separation(a.size(), CV_32F);
    for (int y = 0; y < a.rows; ++y) {
        const cv::Vec3f* pb = fit.body.ptr<cv::Vec3f>(y);
        const cv::Vec3f* pk = fit.back.ptr<cv::Vec3f>(y);
        float* ps = separation.ptr<float>(y);
        for (int x = 0; x < a.cols; ++x) {
            float sum = 0.0f;
            for (int c = 0; c < 3; ++c) {
                const float d = pb[x][c] - pk[x][c];
                sum += d * d;
            }
            ps[x] = std::sqrt(sum);
        }
    }
    const int side = 2 * detail::ONE_MATERIAL_RADIUS + 1;
    const cv::Mat kernel = cv::Mat::ones(side, side, CV_8U);
    cv::Mat spread = cv::Mat::zeros(a.size(), CV_32F);
    std::vector<cv::Mat> channels;
    cv::split(fit.body, channels);
    for (int c = 0; c < 3; ++c) {
        cv::Mat hi, lo;
        cv::dilate(channels[c], hi, kernel);
        cv::erode(channels[c], lo, kernel);
        // Dilate minus erode is the window's largest minus smallest value per channel. Ranges of
        // 0.03, 0.04 and 0 give a spread of 0.05.
        const cv::Mat range = hi - lo;
        spread += range.mul(range);
    }
    cv::sqrt(spread, spread);
    const cv::Mat lift = soft & detail::compare_mask(separation, detail::Cmp::gt, detail::SEPARATION_FLOOR) &
                         detail::compare_mask(*fit.residual, detail::Cmp::le, detail::MODEL_FITS) &
                         detail::compare_mask(spread, detail::Cmp::le, detail::SEPARATION_FLOOR);
    // Taking the maximum first keeps the lift from lowering alpha: 0.3 against an implied 0.5
    // becomes 0.5, while 0.6 against 0.4 stays 0.6.
    const cv::Mat raised = cv::max(a, fit.implied);
    raised.copyTo(a, lift);
    return a;
}

}  // namespace tsy::bordergrow
