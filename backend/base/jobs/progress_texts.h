#pragma once
// Status lines that the back end shows while models move on and off the card. The
// constants are the source texts; shown() gives the text as the user sees it.
#include <string>
#include <string_view>

namespace tsy::progress_texts {

inline constexpr std::string_view WAKING_TRACKER = "Waking the segmentation tracker...";
inline constexpr std::string_view READING_FRAMES = "Reading frames...";
inline constexpr std::string_view READY = "Ready";
inline constexpr std::string_view MAKING_ROOM = "Making room on the GPU...";

// The user-facing form of one of the texts above (through tr).
std::string shown(std::string_view text);

// The first status line of a matting engine's load, naming the engine.
std::string warming_up_for(std::string_view engine);
// The status line of a matting engine at work on a run.
std::string engine_at_work(std::string_view engine);

}  // namespace tsy::progress_texts
