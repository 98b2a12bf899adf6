#include "backend/base/clip/video_array_io.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/subprocess.h"

namespace tsy::video_array_io {

namespace fs = std::filesystem;

std::string ffmpeg_program() {
    const char* exe = std::getenv(FFMPEG_EXE_ENV);
    return exe && *exe ? std::string(exe) : std::string("ffmpeg");
}

std::vector<cv::Mat> read_frames(const fs::path& movie, const ReadOptions& options) {
    std::error_code ec;
    if (!fs::is_regular_file(movie, ec)) throw Error("no such movie: " + movie.string());
    int width = options.width, height = options.height;
    if (width <= 0 || height <= 0) {
        const Json probe = ffmpeg_tools::probe_video(movie);
        width = probe.value("width", 0);
        height = probe.value("height", 0);
        if (width <= 0 || height <= 0) throw Error("the movie " + movie.string() + " reports no frame size");
    }
    const std::string program = ffmpeg_program();
    std::vector<std::string> argv = {program, "-nostdin", "-hide_banner", "-v", "error", "-i", movie.string(), "-vf",
                                     fmt::format("scale={}:{}:flags={}", width, height,
                                                 options.nearest ? "neighbor" : "area")};
    if (options.max_frames > 0) {
        argv.push_back("-frames:v");
        argv.push_back(std::to_string(options.max_frames));
    }
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", options.grey ? "gray" : "rgb24", "-"});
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
