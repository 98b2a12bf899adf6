/*
 * Limits a strength to the unit range and mixes two alphas of one frame. The mix scales both to
 * floats in 0..1, takes the larger value inside a band, and converts back to the first alpha's
 * depth, so 8 and 16 bit inputs can be combined.
 */
#include "backend/base/mattes/matte_review_recover.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::matte_review::recover {

double clamp_strength(double value) {
    // Both comparisons below are false for NaN, which would otherwise be returned as it is.
    if (std::isnan(value)) return 0.0;
    if (value < 0.0) return 0.0;
    if (value > 1.0) return 1.0;
    return value;
}

double clamp_strength(const Json& value) { return clamp_strength(values::to_float(value)); }

std::pair<std::optional<cv::Mat>, Json> recover_frame(const cv::Mat& mematte, const cv::Mat& vuro_vared,
                                                      const std::optional<cv::Mat>& hand_area,
                                                      const std::optional<cv::Mat>& kept_trimap) {
    if (mematte.size() != vuro_vared.size() || mematte.channels() != 1 || vuro_vared.channels() != 1)
        throw ValueError("the strands recovery takes two single-channel alphas of one shape");
    const double full_m = mematte.depth() == CV_16U ? 65535.0 : 255.0;
    const double full_v = vuro_vared.depth() == CV_16U ? 65535.0 : 255.0;
    cv::Mat band;
    if (kept_trimap && kept_trimap->size() == mematte.size()) {
        band = (*kept_trimap > 0) & (*kept_trimap < 255);
    } else {
        cv::Mat soft = (mematte > 0) & (mematte < full_m);
        // The kernel is 2 * 8 + 1 = 17 pixels wide, reaching 8 pixels from its centre.
        cv::dilate(soft, band, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * BAND_PX + 1, 2 * BAND_PX + 1)));
    }
    // A hand area of another size is ignored, leaving the band whole.
    if (hand_area && hand_area->size() == mematte.size()) band.setTo(0, *hand_area);
    const int band_px = cv::countNonZero(band);
    cv::Mat m, v;
    mematte.convertTo(m, CV_32F, 1.0 / full_m);
    vuro_vared.convertTo(v, CV_32F, 1.0 / full_v);
    cv::Mat larger = cv::max(m, v);
    cv::Mat mixed = m.clone();
    larger.copyTo(mixed, band);
    cv::Mat out;
    mixed.convertTo(out, mematte.depth() == CV_16U ? CV_16U : CV_8U, full_m);
    // Counted after rounding: 8-bit 100 against 16-bit 25800 gives 100.39, stored as 100, so that
    // pixel is unchanged.
    const int changed = cv::countNonZero(out != mematte);
    Json stats{{"band_px", band_px}, {"changed_px", changed}};
    if (band_px == 0 || changed == 0) return {std::nullopt, stats};
    return {out, stats};
}

}  // namespace tsy::matte_review::recover
