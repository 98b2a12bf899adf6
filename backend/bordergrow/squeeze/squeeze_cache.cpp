/*
 * Remembers the squeeze step's field cache and edge-blur reading in the frame's work mapping. Each
 * has a single slot there, so a different key replaces what was stored, and a blur miss fetches
 * the field cache before measuring.
 */
#include "backend/bordergrow/squeeze/squeeze_cache.h"

#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/squeeze/edge_soft_slice.h"

namespace tsy::bordergrow {

std::string module_name(const ArrayModule& xp) {
    return xp ? xp->name() : std::string(edge_extend_gpu::HOST_MODULE_NAME);
}

Json window_key(const Window& window) { return Json::array({window.y0, window.y1, window.x0, window.x1}); }

despill_cache::FieldCachePtr _squeeze_geometry(despill_cache::WorkMap& extra, const Window& window,
                                               const ArrayModule& xp) {
    // Transfer and fill key are left out, so a new blur reading for the same window still finds
    // its field cache. Asking for windows A, B and A again builds three caches.
    const Json key = Json::array({window_key(window), module_name(xp)});
    if (const auto* entry = extra.find<GeometryEntry>("squeeze_geometry");
        entry && despill_cache::keys_equal(entry->key, key))
        return entry->cache;
    auto cache = std::make_shared<despill_cache::FieldCache>();
    extra.set("squeeze_geometry", GeometryEntry{key, cache});
    return cache;
}

cv::Mat _squeeze_blur(despill_cache::WorkMap& extra, const cv::Mat& plate, const cv::Mat& alpha,
                      const SqueezeBlurOptions& options) {
    const Json key =
        Json::array({window_key(options.window), options.transfer, options.fill_key, module_name(options.xp)});
    // The returned matrix shares its pixels with the stored entry; writing into it would change
    // later hits.
    if (const auto* entry = extra.find<BlurEntry>("squeeze_blur"); entry && despill_cache::keys_equal(entry->key, key))
        return entry->reading;
    if (Json* profile = extra.find<Json>("profile")) {
        const auto built = profile->find("built");
        // A missing or non-text value counts as empty, so "donors" becomes "donors blur" and
        // nothing becomes " blur".
        const std::string before = built != profile->end() && built->is_string() ? built->get<std::string>() : "";
        (*profile)["built"] = before + " blur";
    }
    const cv::Mat linear = options.transfer == "linear" ? plate : color_utils::to_linear(plate, options.transfer);
    const despill_cache::FieldCachePtr cache = _squeeze_geometry(extra, options.window, options.xp);
    cv::Mat reading = edge_soft_slice::edge_blur(linear, alpha, options.xp, {.matte_keep = cache});
    // Stored only after the measurement succeeds, so an exception leaves the earlier entry in
    // place.
    extra.set("squeeze_blur", BlurEntry{key, reading});
    return reading;
}

}  // namespace tsy::bordergrow
