#pragma once
// The support store: the tracker's own evidence kept beside a layer's tracked masks
// (mask logits sidecars and their manifest). This header holds where a layer's support
// data lives; the record formats are added here by the code that writes them.
#include <cstdint>
#include <filesystem>

namespace tsy::support_io {

// The name of a layer's support folder inside its mask folder.
inline constexpr const char* LAYER_SUPPORT_DIRNAME = ".support";

// The support folder of layer `layer_id` under the segmentation folder `sam_dir`
// (alpha/Hard of a clip): inside the layer's own mask folder, so that it goes with the
// layer's masks when the layer folder is deleted or replaced, and never poses as a
// layer folder of its own. Pure: nothing is created.
std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            std::int64_t layer_id);

}  // namespace tsy::support_io
