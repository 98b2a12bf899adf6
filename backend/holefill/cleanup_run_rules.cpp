/*
 * Checks a run's prompt and length on plain values, with no state. The two shortfall functions
 * answer nothing when the input will do and a message otherwise; the pair from clip_range fits the
 * arguments of void_frames_shortfall, whose flag picks the wording.
 */
#include "backend/holefill/cleanup_run_rules.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tsy::cleanup_run_rules {

std::optional<std::string> prompt_shortfall(const std::string& prompt) {
    // all_of holds for an empty string too, so no separate test is needed.
    const bool blank = std::all_of(prompt.begin(), prompt.end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (!blank) return std::nullopt;
    return std::string(
        "the prompt is empty; describe what the cleaned area should show (for example \"empty street\")");
}

std::pair<std::int64_t, bool> clip_range(std::int64_t clip_frame_count,
                                         const std::optional<std::pair<std::int64_t, std::int64_t>>& in_out) {
    // Markers 10 and 14 give 5 frames; reversed ones such as 10 and 8 give -1, raised to 0.
    if (in_out) return {std::max<std::int64_t>(0, in_out->second - in_out->first + 1), true};
    return {std::max<std::int64_t>(0, clip_frame_count), false};
}

std::optional<std::string> void_frames_shortfall(std::int64_t count, bool has_in_out) {
    if (count >= VOID_MIN_FRAMES) return std::nullopt;
    if (has_in_out)
        return fmt::format("the In/Out range holds {} frame(s); object removal needs at least {}. Widen the In/Out range.",
                           count, VOID_MIN_FRAMES);
    return fmt::format("the clip holds {} frame(s); object removal needs at least {}.", count, VOID_MIN_FRAMES);
}

}  // namespace tsy::cleanup_run_rules
