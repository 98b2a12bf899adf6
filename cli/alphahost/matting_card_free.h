#pragma once
// The matting host's work that asks nothing of the GPU: the engines that hold no model on
// the card and the host commands that only run CPU work. The host puts no card cap in
// place (and so opens no CUDA context) ahead of them.
#include <set>
#include <string>

namespace tsy::matting_card_free {

// "fake_gradient" and "strands_mix".
const std::set<std::string>& CARD_FREE_ENGINES();
// "warmup", "recover", "trimap_flow", "trimap_guarded_walks", "temporal_smooth", "unload".
const std::set<std::string>& CARD_FREE_HOST_COMMANDS();

}  // namespace tsy::matting_card_free
