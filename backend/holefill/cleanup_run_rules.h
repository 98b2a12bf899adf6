#pragma once
// What an object-removal run asks of its inputs before it claims anything: a usable prompt,
// and a frame range long enough for the model to form one temporal window.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tsy::cleanup_run_rules {

// The engine seed of a run that names none.
inline constexpr std::int64_t VOID_SEED_DEFAULT = 42;
// The shortest range the model denoises: one window of 4k + 1 frames with k = 1.
inline constexpr std::int64_t VOID_MIN_FRAMES = 5;

// None for a prompt that says something; otherwise why it cannot drive a run.
std::optional<std::string> prompt_shortfall(const std::string& prompt);

// The frame count a run of the clip covers and whether in/out markers narrow it: the
// markers' span (both inclusive) when given, else the clip's frame count.
std::pair<std::int64_t, bool> clip_range(std::int64_t clip_frame_count,
                                         const std::optional<std::pair<std::int64_t, std::int64_t>>& in_out);

// None when `count` frames are enough for the model; otherwise a finished sentence.
std::optional<std::string> void_frames_shortfall(std::int64_t count, bool has_in_out);

}  // namespace tsy::cleanup_run_rules
