#include "backend/base/clip/video_array_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"

namespace tsy::video_array_io {

namespace fs = std::filesystem;

std::string ffmpeg_program() {
    const char* exe = std::getenv(FFMPEG_EXE_ENV);
    return exe && *exe ? std::string(exe) : std::string("ffmpeg");
}

ThreadArgs thread_args_in_room() {
    if (!cpu_budget::task_room()) return {};
    const std::string threads =
        std::to_string(cpu_budget::threads_in_room(cpu_budget::workers(cpu_budget::Kind::ALPHA_MAP), 3));
    return {{"-filter_threads", threads, "-threads", threads}, {"-threads", threads}};
}

namespace {

std::pair<int, int> frame_size(const fs::path& movie, const ReadOptions& options) {
    int width = options.width, height = options.height;
    if (width <= 0 || height <= 0) {
        const Json probe = ffmpeg_tools::probe_video(movie);
        width = probe.value("width", 0);
        height = probe.value("height", 0);
        if (width <= 0 || height <= 0) throw Error("the movie " + movie.string() + " reports no frame size");
    }
    return {width, height};
}

// `streamed`: the frames go to a reader that takes them one at a time, more slowly than
// they decode. A decoder's frame threads then only hold frames in flight (one per core,
// over 150 MB at 720p on a large machine), so two decode threads and one output thread
// are enough and keep the child's memory the same on any machine; a reader that keeps up
// asks for more. The scaling filter
// runs on the threads the reader asks for (one unless it keeps up with the decode): left to
// itself it starts one a core of the machine, past what a pids limit leaves a job.
std::vector<std::string> decode_argv(const std::string& program, const fs::path& movie, const ReadOptions& options,
                                     int width, int height, bool streamed) {
    std::vector<std::string> argv = {program, "-nostdin", "-hide_banner", "-v", "error"};
    const std::string filter_threads = std::to_string(std::max(1, options.filter_threads));
    // A whole read is left its own thread counts, but under a pids limit is held to the room.
    const ThreadArgs in_room = streamed ? ThreadArgs{} : thread_args_in_room();
    if (streamed)
        argv.insert(argv.end(), {"-filter_threads", filter_threads, "-threads",
                                 std::to_string(std::max(1, options.decode_threads))});
    argv.insert(argv.end(), in_room.input.begin(), in_room.input.end());
    // A large first frame (a lossless plate's) is otherwise decoded twice, once to guess
    // what the header already says, on one thread, before any frame comes out.
    if (options.header_describes_streams) argv.push_back("-nofind_stream_info");
    const std::vector<std::string> input = ffmpeg_tools::movie_input_args(movie);
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-vf", fmt::format("scale={}:{}:flags={}", width, height, options.nearest ? "neighbor" : "area")});
    if (options.max_frames > 0) {
        argv.push_back("-frames:v");
        argv.push_back(std::to_string(options.max_frames));
    }
    if (streamed) argv.insert(argv.end(), {"-threads", filter_threads});
    argv.insert(argv.end(), in_room.output.begin(), in_room.output.end());
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", options.grey ? "gray" : "rgb24", "-"});
    return argv;
}

// What FFmpeg said on its error stream, which goes to an unnamed temporary file so that
// a talkative run can never stall on a full pipe.
struct ErrorLog {
    std::FILE* file = std::tmpfile();
    ~ErrorLog() {
        if (file) std::fclose(file);
    }
    int fd() const { return file ? ::fileno(file) : -1; }
    std::string text() const {
        if (!file) return {};
        std::string out;
        std::rewind(file);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
};

subprocess::Child start(std::vector<std::string> argv, bool pipe_in, bool pipe_out, const ErrorLog& log,
                        const std::string& what) {
    subprocess::ignore_sigpipe();
    const std::string program = argv.front();
    try {
        return subprocess::spawn({.argv = std::move(argv),
                                  .stdin_mode = pipe_in ? subprocess::Stdio::pipe : subprocess::Stdio::null,
                                  .stdout_mode = pipe_out ? subprocess::Stdio::pipe : subprocess::Stdio::null,
                                  .stderr_mode = log.fd() >= 0 ? subprocess::Stdio::fd : subprocess::Stdio::null,
                                  .stderr_fd = log.fd(),
                                  .search_path = true});
    } catch (const std::exception& e) {
        throw Error("cannot run " + program + " to " + what + ": " + e.what());
    }
}

// Ends a child that is still running and reaps it.
void stop(subprocess::Child& child) noexcept {
    try {
        if (child.pid() <= 0 || child.returncode()) return;
        child.close_stdin();
        const int out = child.release_stdout();
        if (out >= 0) ::close(out);
        if (!child.poll()) {
            child.signal_group(SIGKILL);
            child.wait();
        }
    } catch (...) {
    }
}

}  // namespace

struct FrameReader::Process {
    ErrorLog log;
    subprocess::Child child;
    std::string program;
};

FrameReader::FrameReader(const fs::path& movie, const ReadOptions& options) : movie_(movie), grey_(options.grey) {
    std::error_code ec;
    if (!fs::is_regular_file(movie, ec)) throw Error("no such movie: " + movie.string());
    std::tie(width_, height_) = frame_size(movie, options);
    process_ = std::make_unique<Process>();
    process_->program = options.program.empty() ? ffmpeg_program() : options.program;
    process_->child = start(decode_argv(process_->program, movie, options, width_, height_, /*streamed=*/true), false, true,
                            process_->log, "read " + movie.string());
}

FrameReader::~FrameReader() {
    if (process_) stop(process_->child);
}

bool FrameReader::next(cv::Mat& frame) {
    if (ended_) return false;
    const std::size_t bytes = static_cast<std::size_t>(height_) * static_cast<std::size_t>(width_) * (grey_ ? 1u : 3u);
    cv::Mat out(height_, width_, grey_ ? CV_8UC1 : CV_8UC3);
    std::size_t have = 0;
    const int fd = process_->child.stdout_fd();
    while (have < bytes) {
        const ssize_t n = ::read(fd, out.data + have, bytes - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read the frames of " + movie_.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have == bytes) {
        frame = out;
        ++frames_read_;
        return true;
    }
    // The end: a partial frame is dropped, as the whole-movie reader drops it.
    ended_ = true;
    const int code = process_->child.wait().value_or(-1);
    if (code != 0)
        throw Error(fmt::format("{} failed ({}) reading {}: {}", process_->program, code, movie_.string(),
                                process_->log.text()));
    if (frames_read_ == 0) throw Error(process_->program + " decoded no frames from " + movie_.string());
    return false;
}

long long count_frames(const fs::path& movie, int max_frames, const std::string& program) {
    FrameReader reader(movie, {.max_frames = max_frames, .width = 8, .height = 8, .grey = true, .nearest = true,
                               .program = program});
    long long n = 0;
    cv::Mat frame;
    while (reader.next(frame)) ++n;
    return n;
}

// The pipe into an encoder: as much as an unprivileged process may ask for by default.
constexpr int PIPE_BYTES = 1 << 20;

struct FrameWriter::Process {
    ErrorLog log;
    subprocess::Child child;
    std::string program;
    std::optional<std::int64_t> oom_kills_at_start;

    std::string failure(int code, const fs::path& target) {
        return write_failure(program, code, target, oom_kills_at_start, log.text());
    }
};

std::string write_failure(const std::string& program, int code, const fs::path& target,
                          std::optional<std::int64_t> oom_kills_at_start, const std::string& words) {
    return fmt::format("{} failed ({}) writing {}{}: {}", program, code, target.string(),
                       memory_budget::kill_words(program, code, oom_kills_at_start), words);
}

FrameWriter::FrameWriter(const fs::path& target, const WriteOptions& options)
    : target_(target), options_(options) {
    if (options.width <= 0 || options.height <= 0)
        throw ValueError(fmt::format("cannot write {} with frames of {}x{}", target.string(), options.width,
                                     options.height));
    if (options.fps <= 0)
        throw ValueError(fmt::format("cannot write {} at {} frames per second", target.string(), options.fps));
    // FFmpeg writes into a folder of this writer's own, reached through its descriptor: a
    // folder on the way swapped for a link, or a link planted at a name, never receives it.
    staging_ = std::make_unique<held_folder::StagingFolder>(
        held_folder::HeldFolder::make(target.has_parent_path() ? target.parent_path() : fs::path(".")),
        target.filename().string());
    process_ = std::make_unique<Process>();
    process_->program = options.program.empty() ? ffmpeg_program() : options.program;
    std::vector<std::string> argv = {process_->program, "-hide_banner", "-v", "error", "-y"};
    argv.insert(argv.end(), options.input_args.begin(), options.input_args.end());
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", options.grey ? "gray" : "rgb24", "-s",
                             fmt::format("{}x{}", options.width, options.height), "-r", std::to_string(options.fps),
                             "-i", "-"});
    argv.insert(argv.end(), options.output_args.begin(), options.output_args.end());
    argv.push_back(staging_->child_path().string());
    process_->oom_kills_at_start = memory_budget::oom_kills();
    process_->child = start(std::move(argv), true, false, process_->log, "write " + target.string());
    // A large frame then passes into FFmpeg in a few writes rather than 64 KiB at a time,
    // each one waking its reader: the thread that feeds the encoder spends its time on the
    // frames. Where the system refuses the size the pipe stays as it was.
    (void)::fcntl(process_->child.stdin_fd(), F_SETPIPE_SZ, PIPE_BYTES);
}

FrameWriter::~FrameWriter() {
    if (finished_ || !process_) return;
    stop(process_->child);
}

void FrameWriter::write(const cv::Mat& frame) {
    if (finished_) throw Error("the movie " + target_.string() + " is already finished");
    const int type = options_.grey ? CV_8UC1 : CV_8UC3;
    if (frame.type() != type || frame.cols != options_.width || frame.rows != options_.height)
        throw ValueError(fmt::format("a {}x{} frame of type {} does not fit the {}x{} movie {}", frame.cols, frame.rows,
                                     frame.type(), options_.width, options_.height, target_.string()));
    const cv::Mat f = frame.isContinuous() ? frame : frame.clone();
    const std::size_t bytes = f.total() * f.elemSize();
    std::size_t done = 0;
    const int fd = process_->child.stdin_fd();
    while (done < bytes) {
        const ssize_t n = ::write(fd, f.data + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = process_->child.wait().value_or(-1);
            throw Error(process_->failure(code, target_));
        }
        done += static_cast<std::size_t>(n);
    }
}

void FrameWriter::finish(const std::function<void()>& encoded) {
    if (finished_) return;
    process_->child.close_stdin();
    const int code = process_->child.wait().value_or(-1);
    finished_ = true;
    if (code != 0) {
        staging_.reset();
        throw Error(process_->failure(code, target_));
    }
    try {
        if (encoded) encoded();
        staging_->publish();
    } catch (...) {
        staging_.reset();
        throw;
    }
    staging_.reset();
}

std::vector<cv::Mat> read_frames(const fs::path& movie, const ReadOptions& options) {
    std::error_code ec;
    if (!fs::is_regular_file(movie, ec)) throw Error("no such movie: " + movie.string());
    const auto [width, height] = frame_size(movie, options);
    const std::string program = options.program.empty() ? ffmpeg_program() : options.program;
    std::vector<std::string> argv = decode_argv(program, movie, options, width, height, /*streamed=*/false);
    subprocess::RunResult r;
    try {
        r = subprocess::run({.argv = std::move(argv), .stdin_mode = subprocess::Stdio::null, .search_path = true});
    } catch (const std::exception& e) {
        throw Error("cannot run " + program + " to read " + movie.string() + ": " + e.what());
    }
    if (r.exit_code != 0)
        throw Error(fmt::format("{} failed ({}) reading {}: {}", program, r.exit_code, movie.string(), r.err));
    const std::size_t frame_bytes =
        static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * (options.grey ? 1u : 3u);
    std::vector<cv::Mat> frames;
    for (std::size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes)
        frames.push_back(
            cv::Mat(height, width, options.grey ? CV_8UC1 : CV_8UC3, const_cast<char*>(r.out.data() + at)).clone());
    if (frames.empty()) throw Error(program + " decoded no frames from " + movie.string());
    return frames;
}

}  // namespace tsy::video_array_io
