#pragma once
// The video package the repository's code reads its movies through: frames as 8-bit
// arrays by running FFmpeg. It is a process-wide slot, so that a server can hand the
// repository another reader for the life of the process; every movie the engine reads
// goes through it.
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/callback_slot.h"

namespace tsy::erase_cpu {

struct VideoReadRequest {
    int max_frames = 0;  // all when 0 or less
    int height = 0;
    int width = 0;
    bool grey = false;  // one channel, resized by the nearest pixel (quad masks)
    int filter_threads = 1;  // a streamed reader's scaling threads: more when it keeps up
    int decode_threads = 2;  // ...and its decode threads
};

// Frames in order, resized to width x height: CV_8UC3 RGB, or CV_8UC1 with `grey`.
using ReadFramesFn = std::function<std::vector<cv::Mat>(const std::filesystem::path&, const VideoReadRequest&)>;

// A movie's frames one at a time, as a reader of the package decodes them: the same
// frames read_frames gives, in order; false after the last.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual bool next(cv::Mat& frame) = 0;
    // The frames the movie says it holds, before any is decoded and before the request's
    // max_frames; none when it does not say. A movie that then decodes to another count
    // is damaged or lies.
    virtual std::optional<std::int64_t> stated_frames() const { return std::nullopt; }
};
using OpenFramesFn = std::function<std::unique_ptr<FrameSource>(const std::filesystem::path&, const VideoReadRequest&)>;

// A reader that can also hand a movie over frame by frame: called like any reader it is
// `whole`; a run that finds one in the package streams through `open` instead, so a long
// clip is never held whole.
struct StreamingReader {
    ReadFramesFn whole;
    OpenFramesFn open;
    std::vector<cv::Mat> operator()(const std::filesystem::path& movie, const VideoReadRequest& request) const {
        return whole(movie, request);
    }
};

// A FrameSource over the application's FFmpeg reader, running `program` (the reader's
// own choice when empty).
std::unique_ptr<FrameSource> open_ffmpeg_frames(const std::filesystem::path& movie, const VideoReadRequest& request,
                                                const std::string& program = {});

struct VideoPackage {
    CallbackSlot<ReadFramesFn> read_frames;
};

// The package as the repository loads it; initially the engine's own reader.
VideoPackage& video_package();

// The engine's own reader: ffmpeg from TESSALY_VIDEO_FFMPEG, else "ffmpeg" on PATH.
std::vector<cv::Mat> own_read_frames(const std::filesystem::path& movie, const VideoReadRequest& request);

}  // namespace tsy::erase_cpu
