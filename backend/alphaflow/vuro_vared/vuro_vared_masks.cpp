/*
 * Settles which edge policy a layer's masks are read under and applies a policy to one mask file.
 * The layer's source is tested before the manifest, and a name the engine does not list falls back
 * to "auto", so callers receive a usable policy.
 */
#include "backend/alphaflow/vuro_vared/vuro_vared_masks.h"

#include <algorithm>
#include <cctype>

#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/layer_sources.h"
#include "backend/base/mattes/mask_utils.h"

namespace tsy::alphaflow {

std::string _vuro_vared_mask_policy_for_clip(const ClipEntry& clip, const promptbench::Layer* layer) {
    // Masks bound from elsewhere carry soft edges of their own making, whatever the track
    // recorded for the clip.
    if (layer && layer_sources::is_external_source(layer->source)) return "soft";
    const Json manifest = _read_vuro_vared_manifest(clip.root_path);
    const auto entry = manifest.find("mask_policy");
    std::string policy = entry == manifest.end() ? std::string() : values::str(*entry);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(policy.begin(), policy.end(), policy.begin(), [](unsigned char c) { return std::tolower(c); });
    return mask_utils::VURO_VARED_MASK_POLICIES().count(policy) ? policy : std::string("auto");
}

std::optional<cv::Mat> _read_vuro_vared_mask_image(const std::string& fpath, const std::string& policy,
                                                   const std::string&, std::int64_t) {
    std::optional<cv::Mat> mask = frame_io::read_mask_u8(fpath);
    if (!mask) return std::nullopt;
    return mask_utils::apply_vuro_vared_mask_policy(*mask, policy);
}

}  // namespace tsy::alphaflow
