#pragma once
// Whether a clip holds hard masks that the alpha generators can read. A non-empty
// segmentation folder proves nothing (thumbnails, prompts, previews and the per-object store
// live in it too), so mask frames are looked for by name, flat or in layer folders, and the
// mask manifest is trusted when it records a track or an import.
#include <optional>
#include <string>
#include <type_traits>

#include "backend/base/core/json.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::shotmemo {

// The clip's mask manifest; empty when it is missing, unreadable or not a JSON object.
Json read_mask_manifest(const std::optional<std::string>& clip_root);

// True when the manifest's "source" is one of TRACKED_MASK_MANIFEST_SOURCES.
bool mask_sequence_is_vuro_vared_ready(const std::optional<std::string>& clip_root);

// True when the folder holds mask frame files (".png" names with a trailing frame number)
// directly or directly in one of its layer folders. None, empty, missing: false.
bool sam_masks_dir_has_track_masks(const std::optional<std::string>& folder);

namespace detail {
bool _holds_a_mask(const std::string& folder);
// The rules of clip_has_consumable_matting_masks on the two fields it reads.
bool consumable_matting_masks(const std::string& root, const ClipAsset* mask_asset);
}  // namespace detail

// True when the alpha generators can read the clip's masks: a tracked or imported manifest,
// mask frames in the clip's segmentation folder, or a mask asset that holds masks. Takes a
// ClipEntry or any record; a record without `root_path` or `mask_asset` counts as having none.
template <class Clip>
bool clip_has_consumable_matting_masks(const Clip& clip) {
    std::string root;
    if constexpr (requires { clip.root_path; }) root = std::string(clip.root_path);
    const ClipAsset* mask = nullptr;
    if constexpr (requires { clip.mask_asset; }) {
        using Field = std::decay_t<decltype(clip.mask_asset)>;
        if constexpr (std::is_same_v<Field, std::optional<ClipAsset>>) {
            if (clip.mask_asset) mask = &*clip.mask_asset;
        } else if constexpr (std::is_pointer_v<Field>) {
            mask = clip.mask_asset;
        }
    }
    return detail::consumable_matting_masks(root, mask);
}

}  // namespace tsy::shotmemo
