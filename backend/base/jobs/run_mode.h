#pragma once
// How a job treats what earlier runs left: the hints that name the button that redoes it.
#include <string_view>

namespace tsy::run_mode {

// The sentence a continue of the track that found nothing to do ends with.
inline constexpr std::string_view REDO_TRACK_HINT =
    "To track these frames again from scratch, use Re-track.";

}  // namespace tsy::run_mode
