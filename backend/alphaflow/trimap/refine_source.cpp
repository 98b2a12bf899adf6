/*
 * Resolves a layer's bound mask folder against the clip root and confirms it on disk, and
 * separately combines the keyer flag with the crop switch; neither function keeps any state.
 */
#include "backend/alphaflow/trimap/refine_source.h"

#include <system_error>

#include "backend/base/clip/layer_crop.h"

namespace tsy::refine_source {

std::optional<std::filesystem::path> keyed_mask_dir(const std::filesystem::path& clip_root,
                                                    const KeyedSource& layer) {
    if (!layer_sources::is_external_source(layer.source)) return std::nullopt;
    if (!layer.masks_dir_str || layer.masks_dir_str->empty()) return std::nullopt;
    std::filesystem::path folder(*layer.masks_dir_str);
    if (folder.is_relative()) folder = clip_root / folder;
    std::error_code ec;
    // With the error_code overload a path that cannot be examined reads as no folder instead of
    // throwing.
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

bool uses_layer_crop(bool independent_keyer) { return !independent_keyer && layer_crop::enabled(); }

}  // namespace tsy::refine_source
