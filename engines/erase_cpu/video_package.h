#pragma once
// The video package the repository's code reads its movies through: frames as 8-bit
// arrays by running FFmpeg. It is a process-wide slot, so that a server can hand the
// repository another reader for the life of the process; every movie the engine reads
// goes through it.
#include <filesystem>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/callback_slot.h"

namespace tsy::erase_cpu {

struct VideoReadRequest {
    int max_frames = 0;  // all when 0 or less
    int height = 0;
    int width = 0;
    bool grey = false;  // one channel, resized by the nearest pixel (quad masks)
};

// Frames in order, resized to width x height: CV_8UC3 RGB, or CV_8UC1 with `grey`.
using ReadFramesFn = std::function<std::vector<cv::Mat>(const std::filesystem::path&, const VideoReadRequest&)>;

struct VideoPackage {
    CallbackSlot<ReadFramesFn> read_frames;
};

// The package as the repository loads it; initially the engine's own reader.
VideoPackage& video_package();

// The engine's own reader: ffmpeg from TESSALY_VIDEO_FFMPEG, else "ffmpeg" on PATH.
std::vector<cv::Mat> own_read_frames(const std::filesystem::path& movie, const VideoReadRequest& request);

}  // namespace tsy::erase_cpu
