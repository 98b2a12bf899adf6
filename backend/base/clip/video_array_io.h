#pragma once
// Movies read as arrays of frames by running FFmpeg, the way the model code
// of the object-removal server expects its video package to work. The program is the one
// IMAGEIO_FFMPEG_EXE names when that is set, else "ffmpeg" on the search path; it always
// runs with an argument vector and standard input on the null device.
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::video_array_io {

// The variable through which the video reading finds its FFmpeg program.
inline constexpr const char* FFMPEG_EXE_ENV = "IMAGEIO_FFMPEG_EXE";

// The FFmpeg program to run, read at every call.
std::string ffmpeg_program();

struct ReadOptions {
    int max_frames = 0;    // at most this many frames; all when 0 or less
    int width = 0;         // resized to width x height when both are above 0,
    int height = 0;        // else the movie's own size (probed)
    bool grey = false;     // one 8-bit channel instead of RGB
    bool nearest = false;  // resize by the nearest pixel (masks) instead of area averaging
};

// The movie's frames in order: 8-bit RGB (CV_8UC3, red first) or, with `grey`, CV_8UC1.
// tsy::Error naming the movie when it is missing, FFmpeg cannot run or fails, or no frame
// comes out.
std::vector<cv::Mat> read_frames(const std::filesystem::path& movie, const ReadOptions& options = {});

}  // namespace tsy::video_array_io
