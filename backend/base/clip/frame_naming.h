#pragma once
// Frame numbers. A frame has two numbers: its array index, the 0-based position in the
// clip, and its disk number, the number its files carry in their names. A clip's first
// frame carries the clip's start frame; clips start at 1001 unless their import said
// otherwise.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tsy::frame_naming {

inline constexpr std::int64_t DEFAULT_START_FRAME = 1001;
// The frame numbers a file name can carry: parse_disk_number reads no sign and no run of
// more than 18 digits.
inline constexpr std::int64_t MIN_FRAME_NUMBER = 0;
inline constexpr std::int64_t MAX_FRAME_NUMBER = 999'999'999'999'999'999;

// True when `count` frames numbered from `start_frame` all carry numbers that names can
// carry (and that parse_disk_number reads back).
bool frame_numbers_fit(std::int64_t start_frame, std::int64_t count);

// The frame number a file name carries at its end: the last run of decimal digits of
// the final path component, after its last extension is removed (an extension made of
// digits only is the number itself, so "shot.1001" and "shot.1001.png" both give 1001).
// Leading zeros do not count. None when the name ends in no digits.
std::optional<std::int64_t> parse_disk_number(std::string_view name);

// A clip record's first disk number: its start frame, DEFAULT_START_FRAME when the record
// carries none.
template <class Clip>
std::int64_t clip_start_frame(const Clip& clip) {
    if constexpr (requires { clip.start_frame.has_value(); }) {
        return clip.start_frame ? static_cast<std::int64_t>(*clip.start_frame) : DEFAULT_START_FRAME;
    } else if constexpr (requires { clip.start_frame; }) {
        return static_cast<std::int64_t>(clip.start_frame);
    } else {
        return DEFAULT_START_FRAME;
    }
}

// start_frame + index.
std::int64_t to_disk_number(std::int64_t index, std::int64_t start_frame);
// disk_number - start_frame.
std::int64_t to_array_index(std::int64_t disk_number, std::int64_t start_frame);
// The array index of the frame a file name carries, or none when it carries no number.
std::optional<std::int64_t> parse_array_index(std::string_view name, std::int64_t start_frame);

}  // namespace tsy::frame_naming
