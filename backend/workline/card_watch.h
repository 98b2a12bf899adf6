#pragma once
// The watch on the GPU card: told when the GPU driver has failed, so that the failure is
// on record next to what the card reported. On a machine without a GPU there is no card
// to read, and the record says so.
#include <string_view>

namespace tsy::card_watch {

// Records a GPU driver failure, `detail` saying what failed (for instance
// "job 1a2b3c4d sam3_track: CUDA error: an illegal memory access was encountered").
// Logged at error level; never raises.
void driver_failed(std::string_view detail);

}  // namespace tsy::card_watch
