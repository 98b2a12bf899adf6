#pragma once
// Where the masks that a layer's matte is refined from come from. A layer whose masks a
// keyer made outside the tracker (an external source bound to a mask folder) is matted from
// those keyed masks as they are: every keyed frame counts as covered, and the keyer's
// framing is kept rather than cropped to the tracked object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/base/mattes/layer_sources.h"

namespace tsy::refine_source {

// What a layer record tells about its masks' source.
struct KeyedSource {
    std::int64_t object_id = 0;
    layer_sources::Source source{};
    // The bound mask folder as stored (relative: under the clip root), or none.
    std::optional<std::string> masks_dir_str{};
};

// The folder of the layer's keyed masks: the bound mask folder of an external-source layer
// when it exists as a folder; none for every other layer, for a layer without a bound
// folder and for a bound folder that is missing. Never throws for the disk's state.
std::optional<std::filesystem::path> keyed_mask_dir(const std::filesystem::path& clip_root,
                                                    const KeyedSource& layer);

// Whether a layer is matted in crop windows: the per-layer crop is switched on and the
// layer's masks are not an independent keyer's, whose frames are matted whole.
bool uses_layer_crop(bool independent_keyer);

}  // namespace tsy::refine_source
