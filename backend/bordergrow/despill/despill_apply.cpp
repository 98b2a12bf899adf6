/*
 * Pulls a screen colour down to the mean of the other two channels, in linear light.
 * `prepare_despill` checks the settings and packs them with a fingerprint, and
 * `apply_plate_despill` then takes that result with the pixels. Whether despill is enabled travels
 * as the `status` string, so a disabled preparation is still a valid one to apply.
 */
#include "backend/bordergrow/despill/despill_apply.h"

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/despill/despill_registry.h"
#include "backend/base/core/text_digest.h"
#include "backend/bordergrow/image/validators.h"

namespace tsy::despill_apply {

// Transfer and backend are part of the key, so the same parameters under another transfer give
// another fingerprint.
Json despill_prepare_key(const despill_params::DespillParams& params, const PrepareOptions& options) {
    return Json::array({"despill_prepare_v1", despill_params::despill_params_to_dict(params), options.transfer,
                        options.backend});
}

PreparedDespillPtr prepare_despill(const despill_params::DespillParams& params, const PrepareOptions& options) {
    if (options.backend != "cpu" && options.backend != "cuda")
        throw ValueError("unknown despill backend '" + options.backend + "'");
    if (!color_utils::is_transfer(options.transfer))
        throw ValueError("unknown transfer '" + options.transfer + "'");
    auto out = std::make_shared<PreparedDespill>();
    out->stage = std::string(despill_registry::STAGE_PLATE);
    out->status = params.enabled ? "ready" : "disabled";
    // The operator does not depend on the protection's edge strength, which is applied
    // after it: two settings that differ only there share one fingerprint, so the
    // protections keep their work across a change of that dial.
    despill_params::DespillParams operator_params = params;
    operator_params.edge_strength = 1.0;
    out->fingerprint = text_digest::hex32(json::dumps(despill_prepare_key(operator_params, options)));
    out->screen = params.screen;
    if (!params.primary_sample.is_null()) {
        const Json& rgb = params.primary_sample["rgb"];
        out->primary_sample = cv::Vec3f(rgb[0].get<float>(), rgb[1].get<float>(), rgb[2].get<float>());
    }
    out->transfer = options.transfer;
    out->diagnostics["used_backend"] = options.backend;
    return out;
}

cv::Mat apply_plate_despill(const cv::Mat& rgb, const PreparedDespill& prepared, const ApplyOptions& options) {
    // A one-channel, three-column matrix is read as a list of N colours, one per row; an alpha is
    // not compared with such a list.
    const bool listed = rgb.channels() == 1 && rgb.dims == 2 && rgb.cols == 3;
    if (!listed && (rgb.dims != 2 || rgb.channels() != 3))
        throw ValueError("apply_plate_despill: colours must be H x W x 3 or N x 3");
    if (options.alpha && !listed) {
        const cv::Mat a = validators::one_plane(*options.alpha);
        if (a.rows != rgb.rows || a.cols != rgb.cols)
            throw ValueError("apply_plate_despill: the alpha does not match the colours");
    }
    cv::Mat colours;
    rgb.convertTo(colours, listed ? CV_32F : CV_32FC3);
    // The early return still hands back float32, and skips the round trip through linear light.
    if (prepared.status == "disabled" || options.mix == 0.0) return colours.clone();
    cv::Mat lin = color_utils::to_linear(colours, prepared.transfer);
    // One row per colour for both layouts: a 4 x 5 image has 20 elements of 3 channels, so 20
    // rows; a 20 x 3 list has 60 of 1, also 20. `reshape` shares the data, so the loop's writes
    // land in `lin`.
    cv::Mat pixels = lin.reshape(1, static_cast<int>(lin.total() * lin.channels() / 3));
    // Channels are in RGB order; a screen other than "blue" is treated as green.
    const int screen = prepared.screen == "blue" ? 2 : 1;
    const int o1 = 0, o2 = screen == 1 ? 2 : 1;
    const float mix = static_cast<float>(options.mix);
    for (int i = 0; i < pixels.rows; ++i) {
        float* px = pixels.ptr<float>(i);
        const float limit = (px[o1] + px[o2]) * 0.5f;
        // With (0.2, 0.8, 0.4) and a green screen the limit is 0.3: mix 1 gives 0.3, mix 0.5 gives
        // 0.55. A pixel at or below its limit stays as it is.
        if (px[screen] > limit) px[screen] = px[screen] + mix * (limit - px[screen]);
    }
    return color_utils::from_linear(lin, prepared.transfer);
}

}  // namespace tsy::despill_apply
