#include "backend/base/clip/support_io.h"

#include "backend/base/clip/names.h"

namespace tsy::support_io {

std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            std::int64_t layer_id) {
    return sam_dir / names::name("layer", layer_id) / LAYER_SUPPORT_DIRNAME;
}

}  // namespace tsy::support_io
