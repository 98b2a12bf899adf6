#pragma once
// Movies read as arrays of frames by running FFmpeg, the way the model code
// of the object-removal server expects its video package to work. The program is the one
// IMAGEIO_FFMPEG_EXE names when that is set, else "ffmpeg" on the search path; it always
// runs with an argument vector and standard input on the null device.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::held_folder {
class StagingFolder;
}

namespace tsy::video_array_io {

// The variable through which the video reading finds its FFmpeg program.
inline constexpr const char* FFMPEG_EXE_ENV = "IMAGEIO_FFMPEG_EXE";

// The FFmpeg program to run, read at every call.
std::string ffmpeg_program();

// FFmpeg's thread options for a run that decodes, filters and encodes one stream, under a
// pids limit: left to themselves its decoder, its filters and its encoder each start a
// thread a core of the machine, and one the system refuses fails the stream's opening.
// `input` goes before the input, `output` before the output; each holds its part to a
// third of the room the limit leaves now (cpu_budget::threads_in_room). Both are empty
// where nothing limits the tasks. The same frames come out on any count.
struct ThreadArgs {
    std::vector<std::string> input, output;
};
ThreadArgs thread_args_in_room();

struct ReadOptions {
    int max_frames = 0;    // at most this many frames; all when 0 or less
    int width = 0;         // resized to width x height when both are above 0,
    int height = 0;        // else the movie's own size (probed)
    bool grey = false;     // one 8-bit channel instead of RGB
    bool nearest = false;  // resize by the nearest pixel (masks) instead of area averaging
    std::string program{};  // the FFmpeg program; ffmpeg_program() when empty
    // A FrameReader's scaling threads: one for a reader slower than the decode; more for one
    // that keeps up with it (the same frames on any count).
    int filter_threads = 1;
    // ...and its decode threads: two for a reader slower than the decode (frame threads
    // only hold frames in flight then); more for one that keeps up with it.
    int decode_threads = 2;
    // The movie's header describes its streams whole (an MP4 with its sample table, as the
    // application packs them): FFmpeg takes them from it instead of decoding frames ahead
    // to guess them. The frames are the same.
    bool header_describes_streams = false;
};

// The movie's frames in order: 8-bit RGB (CV_8UC3, red first) or, with `grey`, CV_8UC1.
// tsy::Error naming the movie when it is missing, FFmpeg cannot run or fails, or no frame
// comes out.
std::vector<cv::Mat> read_frames(const std::filesystem::path& movie, const ReadOptions& options = {});

// The same frames one at a time, decoded as they are asked for, so a long movie is never
// held whole. FFmpeg is stopped when the reader goes before the end.
class FrameReader {
public:
    // tsy::Error naming the movie when it is missing or FFmpeg cannot run.
    FrameReader(const std::filesystem::path& movie, const ReadOptions& options = {});
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next frame (a fresh image); false after the last. tsy::Error naming the movie
    // when FFmpeg fails, or when it ends without any frame.
    bool next(cv::Mat& frame);
    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct Process;
    std::unique_ptr<Process> process_;
    std::filesystem::path movie_;
    int width_ = 0;
    int height_ = 0;
    bool grey_ = false;
    long long frames_read_ = 0;
    bool ended_ = false;
};

// The frames of a movie counted by decoding them at a token size (all of them, or at most
// `max_frames` when above 0).
long long count_frames(const std::filesystem::path& movie, int max_frames = 0, const std::string& program = {});

// Why an FFmpeg run writing `target` failed: "<program> failed (<code>) writing <target>:
// <its words>", with the kill words of a kill at the memory limit (the group's kill count
// risen from `oom_kills_at_start`) before its own.
std::string write_failure(const std::string& program, int code, const std::filesystem::path& target,
                          std::optional<std::int64_t> oom_kills_at_start, const std::string& words);

struct WriteOptions {
    int width = 0;
    int height = 0;
    int fps = 12;
    bool grey = false;  // frames are CV_8UC1 instead of RGB CV_8UC3
    // What FFmpeg is told before the raw input (its decoder's and filters' threads).
    std::vector<std::string> input_args{};
    // What FFmpeg is told after the raw input: codec, pixel format, container.
    std::vector<std::string> output_args{};
    std::string program{};  // the FFmpeg program; ffmpeg_program() when empty
};

// A movie written a frame at a time: FFmpeg encodes the frames as they come into a private
// staging folder made and held in the target's folder (held_folder::StagingFolder; the
// target's folder reached as held_folder::HeldFolder::make reaches it), which finish()
// moves into place under the fence. A writer dropped unfinished stops FFmpeg and leaves no
// file behind.
class FrameWriter {
public:
    // tsy::Error naming the target when FFmpeg cannot run.
    FrameWriter(const std::filesystem::path& target, const WriteOptions& options);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // One frame of the opened size and kind; tsy::Error when FFmpeg has failed.
    void write(const cv::Mat& frame);
    // Waits for FFmpeg and puts the movie in place; tsy::Error (with FFmpeg's words) when
    // it failed. `encoded`, when given, runs once FFmpeg is done and before the movie is
    // put in place: what it raises leaves no movie and goes on.
    void finish(const std::function<void()>& encoded = {});

private:
    struct Process;
    std::unique_ptr<Process> process_;
    std::filesystem::path target_;
    std::unique_ptr<held_folder::StagingFolder> staging_;
    WriteOptions options_;
    bool finished_ = false;
};

}  // namespace tsy::video_array_io
