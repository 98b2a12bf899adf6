#include "cli/alphahost/matting_card_free.h"

namespace tsy::matting_card_free {

const std::set<std::string>& CARD_FREE_ENGINES() {
    static const std::set<std::string> names{"fake_gradient", "strands_mix"};
    return names;
}

const std::set<std::string>& CARD_FREE_HOST_COMMANDS() {
    // warmup must find no CUDA context of the cap's making; unload gives the card back.
    static const std::set<std::string> names{"warmup", "recover", "trimap_flow", "trimap_guarded_walks",
                                             "temporal_smooth", "unload"};
    return names;
}

}  // namespace tsy::matting_card_free
