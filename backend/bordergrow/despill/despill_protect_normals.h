#pragma once
// The core-normals protection of the despill: colours of the subject's own material keep
// their colour where they lean toward the solid core's colour rather than the screen's.
#include <functional>
#include <optional>

#include <opencv2/core.hpp>

#include "backend/bordergrow/despill/despill_apply.h"

namespace tsy::despill_protect_normals {

struct NormalOptions {
    double mix = 1.0;
    std::function<void()> check_cancel;
    // The plain despill of the raw plate for this matte; made here when not given.
    std::optional<cv::Mat> raw_despill;
    // Opaque to this function: the caller's work cache, accepted for despills that keep
    // donors between frames.
    const void* donor_cache = nullptr;
    double solid = 0.99;
};

// `fg` (H x W x 3) despilled plainly (apply_plate_despill with the mix and `alpha`),
// then each pixel moved back toward its own colour by how much nearer it lies to the
// core's colour (the mean of the raw plate over alpha >= solid) than to the screen colour
// `screen_rgb`: fully kept at a quarter of the way or nearer, not at all from half way.
// A pixel whose raw plate the plain despill leaves unchanged keeps its colour. Without
// a solid pixel the plain despill is the answer. `check_cancel`
// is called between the steps. A new float32 array; the inputs are not written.
cv::Mat material_normal_despill(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& raw_plate,
                                const despill_apply::PreparedDespill& prepared, const cv::Vec3f& screen_rgb,
                                const NormalOptions& options = {});

}  // namespace tsy::despill_protect_normals
