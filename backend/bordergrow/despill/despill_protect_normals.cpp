/*
 * Despills the foreground plainly, then blends each pixel back by where its colour stands between
 * the core's mean and the screen colour. The raw plate serves twice: its solid pixels give the
 * core colour, and its own despill shows which pixels held spill. The blend is written into the
 * plain result, which is also what is returned. With no solid pixel there is no core to compare
 * with, so the function returns early.
 */
#include "backend/bordergrow/despill/despill_protect_normals.h"

#include <algorithm>

#include "backend/base/core/errors.h"

namespace tsy::despill_protect_normals {

namespace {

void poll(const NormalOptions& o) {
    if (o.check_cancel) o.check_cancel();
}

float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

}  // namespace

cv::Mat material_normal_despill(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& raw_plate,
                                const despill_apply::PreparedDespill& prepared, const cv::Vec3f& screen_rgb,
                                const NormalOptions& o) {
    if (fg.size() != raw_plate.size()) throw ValueError("material_normal_despill: the plate does not match the colours");
    cv::Mat colour;
    fg.convertTo(colour, CV_32FC3);
    cv::Mat plain = despill_apply::apply_plate_despill(colour, prepared, {.mix = o.mix, .alpha = alpha});
    poll(o);
    cv::Mat a;
    alpha.convertTo(a, CV_32F);
    cv::Mat solid;
    // An 8-bit mask, 255 where the matte is solid, which cv::mean takes as it is below.
    cv::compare(a, o.solid, solid, cv::CMP_GE);
    if (cv::countNonZero(solid) == 0) return plain;
    cv::Mat raw;
    raw_plate.convertTo(raw, CV_32FC3);
    const cv::Mat raw_clean =
        o.raw_despill ? *o.raw_despill : despill_apply::apply_plate_despill(raw, prepared, {.mix = o.mix, .alpha = alpha});
    if (raw_clean.size() != colour.size()) throw ValueError("material_normal_despill: raw_despill does not match the colours");
    cv::Mat clean;
    raw_clean.convertTo(clean, CV_32FC3);
    const cv::Scalar m = cv::mean(raw, solid);
    const cv::Vec3f core{static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])};
    poll(o);
    for (int y = 0; y < colour.rows; ++y) {
        const cv::Vec3f* c = colour.ptr<cv::Vec3f>(y);
        const cv::Vec3f* r = raw.ptr<cv::Vec3f>(y);
        const cv::Vec3f* rc = clean.ptr<cv::Vec3f>(y);
        cv::Vec3f* p = plain.ptr<cv::Vec3f>(y);
        for (int x = 0; x < colour.cols; ++x) {
            // A plate pixel that the despill leaves alone shows no spill to take out.
            if (cv::norm(r[x] - rc[x], cv::NORM_INF) < 1e-6) {
                p[x] = c[x];
                continue;
            }
            const float dc = static_cast<float>(cv::norm(c[x] - core));
            const float ds = static_cast<float>(cv::norm(c[x] - screen_rgb));
            // The core's part of the two distances: 0.1 from the core and 0.3 from the screen give
            // 0.25, so keep is 1; 0.3 and 0.5 give 0.375, so keep is 0.5. The floor turns 0/0 into
            // 0, which keeps the colour.
            const float lean = dc / std::max(dc + ds, 1e-12f);
            const float keep = 1.f - smoothstep(0.25f, 0.5f, lean);
            p[x] = p[x] + keep * (c[x] - p[x]);
        }
    }
    poll(o);
    return plain;
}

}  // namespace tsy::despill_protect_normals
