#pragma once
// FFmpeg as a program: probing a movie with ffprobe, and the clip's video metadata record
// ".tessaly/video_metadata.json" that a movie extraction leaves beside the clip. The probe
// always runs with an argument vector and standard input on the null device.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::ffmpeg_tools {

// The record relative to the clip root (the clip layout spells the same path).
inline constexpr std::string_view VIDEO_METADATA_FILE = ".tessaly/video_metadata.json";

// The ffprobe program, looked up on PATH.
std::string ffprobe_program();

// The first video stream of `movie` as ffprobe reports it, in this key order: "width",
// "height" (integers), "fps" (real, none when unknown), "frame_count" (integer, none when
// the container does not say), "codec", "pix_fmt", "color_transfer", "color_primaries",
// "color_space" (texts, empty when unknown), "duration" (real seconds, none when unknown).
// tsy::Error naming the movie when ffprobe cannot start, fails, times out, prints no JSON or
// finds no video stream.
Json probe_video(const std::filesystem::path& movie,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The number of packets of the first video stream, read without decoding (one per frame
// for the codecs movies use); the container's own frame count can be far off. tsy::Error
// naming the movie as probe_video raises it.
std::int64_t count_video_packets(const std::filesystem::path& movie,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The frames of the first video stream (0-based, in display order) whose packets FFmpeg
// cannot decode (damaged data): the packets' presentation times that no decoded frame
// carries. Decodes the whole stream, so it is for a movie known to have lost frames.
// tsy::Error naming the movie as probe_video raises it.
std::vector<std::int64_t> undecodable_frames(const std::filesystem::path& movie,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(600));

// The clip's video metadata record as stored, or none when the clip has none. A record that
// cannot be read or parsed gives none with a warning naming the file.
std::optional<Json> read_video_metadata(const std::filesystem::path& clip_root);

// Replaces the record atomically (the service folder is made when missing).
void write_video_metadata(const std::filesystem::path& clip_root, const Json& record);

}  // namespace tsy::ffmpeg_tools
