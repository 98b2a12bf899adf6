#pragma once
// What a movie's own header says about it, read without decoding anything.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tsy::erase_cpu {

// The frames of the first video track of an MP4 (QuickTime) movie, as the sample table
// of its header counts them; none when the file is no such movie or its header holds no
// count (a fragmented movie, whose samples follow in fragments, or an empty track).
std::optional<std::int64_t> mp4_video_frames(const std::filesystem::path& movie);

}  // namespace tsy::erase_cpu
