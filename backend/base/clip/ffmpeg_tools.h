#pragma once
// FFmpeg as a program: probing a movie with ffprobe, and the clip's video metadata record
// ".tessaly/video_metadata.json" that a movie extraction leaves beside the clip. The probe
// always runs with an argument vector and standard input on the null device, and every
// FFmpeg call on a movie names its input through movie_input_args, the one movie opener:
// every road (import, probe, frame count, scan, removal, Edge Fix) opens its movies through
// it and nothing else (no library capture by path), which scripts/check-movie-opens holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::ffmpeg_tools {

// The record relative to the clip root (the clip layout spells the same path).
inline constexpr std::string_view VIDEO_METADATA_FILE = ".tessaly/video_metadata.json";

// The demuxers a stored or imported movie is read with: containers and streams of one
// movie. A playlist (HLS, DASH), a concat list or any other demuxer that opens the files a
// text names is not among them, so a text planted in place of a movie reads nothing else.
inline constexpr std::string_view MOVIE_DEMUXERS =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,gif,matroska,webm,mxf,mpegts,mpeg,mpegvideo,flv,asf,ogg,ivf,m4v,h264,hevc,mjpeg,apng";

// Refuses, with a ValueError naming the file, a movie that is not a regular file (a FIFO, a
// device: looked at without blocking) or whose content is a playlist or a concat list,
// which FFmpeg would follow to the files it names.
void check_movie_file(const std::filesystem::path& movie);

// The arguments that give `movie` as the input of an FFmpeg or ffprobe call, for every
// call on a stored or imported movie: the `file` protocol alone, the movie demuxers alone,
// and the absolute path behind "file:" so that no name is read as another protocol or an
// option. Checks the file first (check_movie_file).
std::vector<std::string> movie_input_args(const std::filesystem::path& movie);

// FFmpeg (`argv` whole, with "-progress pipe:1" among its options) run to the end with
// its progress lines read as they come: each "frame=N" line goes to `on_frame`, and what
// it prints on standard error is kept, up to 16 KiB (enough to say why; a damaged movie
// prints without end). A set `cancel_event` ends FFmpeg's process group (SIGTERM) and the
// run answers no code; a failure of `on_frame` ends the group (SIGKILL) and goes on.
// `die_with_parent`: FFmpeg is killed with this process (see subprocess). Answers the
// exit code (minus the signal); a failure to start raises.
struct ProgressRun {
    std::optional<int> code;
    std::string err;
};
ProgressRun run_with_progress(const std::vector<std::string>& argv, const std::function<void(std::int64_t)>& on_frame,
                              const std::atomic<bool>* cancel_event = nullptr, bool die_with_parent = false);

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

// The number of packets of the first video stream that make frames FFmpeg shows, read
// without decoding (one per frame for the codecs movies use): the lead-in packets of a
// movie cut without re-encoding, which its edit list has decoded but never shown, are not
// counted. The container's own frame count can be far off. tsy::Error naming the movie as
// probe_video raises it.
std::int64_t count_video_packets(const std::filesystem::path& movie,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The probe and the packet count of `movie` together, as probe_video and
// count_video_packets give them, read by one ffprobe run when neither is known yet: an
// import asks for both before its first frame, and each ffprobe costs its start. Each is
// kept as those two keep theirs; errors as theirs.
struct ProbeAndCount {
    Json probe;
    std::int64_t packets = 0;
};
ProbeAndCount probe_and_count(const std::filesystem::path& movie,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The frames of the first video stream (0-based, in display order) whose packets FFmpeg
// cannot decode (damaged data): the presentation times of shown packets (lead-in ones left
// out) that no decoded frame carries. Decodes the whole stream, so it is for a movie known to have lost frames.
// tsy::Error naming the movie as probe_video raises it.
std::vector<std::int64_t> undecodable_frames(const std::filesystem::path& movie,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(600));

// The clip's video metadata record as stored, or none when the clip has none. A record that
// cannot be read or parsed gives none with a warning naming the file.
std::optional<Json> read_video_metadata(const std::filesystem::path& clip_root);

// Replaces the record atomically (the service folder is made when missing).
void write_video_metadata(const std::filesystem::path& clip_root, const Json& record);

}  // namespace tsy::ffmpeg_tools
