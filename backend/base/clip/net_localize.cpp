#include "backend/base/clip/net_localize.h"

namespace tsy::net_localize {

std::vector<std::filesystem::path> LocalizedInputs::input_frames(const std::vector<std::filesystem::path>& frames) const {
    return frames;
}

}  // namespace tsy::net_localize
