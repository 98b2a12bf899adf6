#pragma once
// The repository's run side: reading a staged sequence into tensors, the padding of a clip
// to a length the VAE accepts, the movie writers, and the Pass 1 run entry.
//
// The movie writers are module-level slots: the utilities module holds them, and the
// prediction script holds bindings of its own, taken from the utilities module when the
// script is first imported. A caller that wants a run's frames elsewhere replaces both for
// the length of the run (ScopedReplacement).
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "backend/base/core/callback_slot.h"
#include "backend/base/core/json.h"
#include "engines/erase_cpu/config.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/video_package.h"

namespace tsy::erase_cpu {

namespace fs = std::filesystem;

// The ffmpeg program the video reading and writing run, when set; else "ffmpeg" on PATH.
inline constexpr std::string_view FFMPEG_LOCATION_ENV = "TESSALY_VIDEO_FFMPEG";

// (videos [B, C, T, H, W] in 0..1, movie path, fps)
using SaveVideosGridFn = std::function<void(const torch::Tensor&, const std::string&, int)>;
// (input video, input mask, output video, movie path, fps), each [1, C, T, H, W]
using SaveInoutRowFn =
    std::function<void(const torch::Tensor&, const torch::Tensor&, const torch::Tensor&, const std::string&, int)>;

// A movie written a frame at a time: RGB float 0..1 frames (values outside are clipped)
// of the size it was opened for.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void write(const cv::Mat& rgb) = 0;
    // After the last frame; a sink dropped before this leaves nothing behind.
    virtual void finish() = 0;
};
// (movie path, fps, frame height, frame width); no sink means there is nothing to write.
using OpenFrameSinkFn = std::function<std::unique_ptr<FrameSink>(const std::string&, int, int, int)>;

// Writers a run can also hand its frames one at a time: called with a batch they are
// `whole`; a run that finds both of its writers of these kinds streams through `open`,
// so neither its input nor its result is ever held whole. The row's sink is opened for
// the row's size: input, mask and output side by side.
struct StreamingVideoWriter {
    SaveVideosGridFn whole;
    OpenFrameSinkFn open;
    void operator()(const torch::Tensor& videos, const std::string& path, int fps) const { whole(videos, path, fps); }
};
struct StreamingRowWriter {
    SaveInoutRowFn whole;
    OpenFrameSinkFn open;
    void operator()(const torch::Tensor& input, const torch::Tensor& mask, const torch::Tensor& output,
                    const std::string& path, int fps) const {
        whole(input, mask, output, path, fps);
    }
};

struct UtilsModule {
    CallbackSlot<SaveVideosGridFn> save_videos_grid;
    CallbackSlot<SaveInoutRowFn> save_inout_row;
};
struct PredictScriptModule {
    CallbackSlot<SaveVideosGridFn> save_videos_grid;
    CallbackSlot<SaveInoutRowFn> save_inout_row;
};

// The modules, imported (ModuleNotFoundError when the repository lacks them).
UtilsModule& utils_module();
PredictScriptModule& predict_script_module();

// The writers' own implementations: an H.264 movie through ffmpeg; a batch of several
// videos is laid side by side; the in/out row puts input, mask and output side by side.
void own_save_videos_grid(const torch::Tensor& videos, const std::string& path, int fps);
void own_save_inout_row(const torch::Tensor& input_video, const torch::Tensor& input_mask,
                        const torch::Tensor& output_video, const std::string& path, int fps);

// The writers' own frame-at-a-time movie: H.264, lossless 4:4:4, as the batch writer's.
std::unique_ptr<FrameSink> own_open_movie(const std::string& path, int fps, int height, int width);

// The frames of a movie through the video package (video_package.h), at most
// `max_frames` (all when 0 or less), resized to width x height: RGB float 0..1 frames, or
// with `grey` 8-bit single-channel frames resized by the nearest pixel.
std::vector<cv::Mat> decode_video(const fs::path& movie, int max_frames, int height, int width, bool grey);

// Pads a clip [B, C, T, H, W] along time to the smallest length 1 + k * ratio that holds
// it, frames beyond the end mirrored back from it. ValueError for an empty clip.
torch::Tensor temporal_padding(const torch::Tensor& clip, int ratio = 4);
// The length temporal_padding brings a clip of `frames` frames to, and which real frame
// stands at position i of the padded clip.
std::int64_t padded_length(std::int64_t frames, int ratio = 4);
std::int64_t mirrored_index(std::int64_t i, std::int64_t frames);

// Bounds on a tensor's length along one axis.
struct TemporalPaddingOptions {
    std::int64_t min_length = 1;
    std::int64_t max_length = 1;
    std::int64_t dim = 2;
};
// The tensor brought to at least min_length and at most max_length along `dim`: cut at
// the end when longer, filled by mirroring back from the end when shorter. ValueError for
// an empty tensor or bounds that hold no length.
torch::Tensor temporal_padding(const torch::Tensor& tensor, const TemporalPaddingOptions& options);

struct VideoMaskInputOptions {
    std::pair<int, int> sample_size{384, 672};  // height, width
    std::vector<int> keep_fg_ids{-1};
    int max_video_length = 197;
    int temporal_window_size = 85;
    std::string data_rootdir{};
    bool use_trimask = false;
    bool use_quadmask = true;
    int dilate_width = 11;
};

struct VideoMaskInput {
    torch::Tensor video;  // [1, 3, T, H, W] in 0..1, T padded by temporal_padding
    torch::Tensor mask;   // [1, 1, T, H, W] quad levels / 255, the hole grown by dilate_width
    std::string prompt;   // "bg" of prompt.json
    Json info;            // {"frames": the frames read before padding}
};

// Reads data_rootdir/<video_name>/{input_video.mp4, quadmask_0.mp4, prompt.json}.
VideoMaskInput get_video_mask_input(const std::string& video_name, const VideoMaskInputOptions& options);

// A staged sequence's clip (input_video.mp4 and quadmask_0.mp4 of data_rootdir/<name>)
// read a frame at a time through a streaming reader of the video package: the frames and
// grown quad masks get_video_mask_input gives, padded the same way, but never held whole.
// Each movie is decoded once, on a thread of its own (the quad mask as fast as it
// decodes, so that its decoder is gone early): its frames, at the sample
// size, go to a file of raw frames in the sequence's folder as they are decoded, and the
// fill reads them back from there, waiting for those not decoded yet. When both movies
// state their frame count, the clip knows its length at once and the fill begins while
// the decode goes on; else the whole clip is decoded first, to count it. No frame is held
// here: each is read back from its file whenever it is asked for.
// The frames of `movie` as `open` decodes them, at most max_frames (all when 0 or less),
// decoded small to count them: EngineError for a movie without frames.
std::int64_t count_frames(const OpenFramesFn& open, const fs::path& movie, int max_frames);

// How far the decode of a staged clip has come: frames decoded, and the most it can hold
// (the clip's frame limit).
using DecodeProgressFn = std::function<void(std::int64_t decoded, std::int64_t bound)>;

class StagedClip {
public:
    // Opens both movies (at most max_frames; all when 0 or less) and starts their decode.
    // `on_decoded` is told of each video frame decoded, always on the thread that builds
    // the clip and reads it. ValueError when the quad mask holds (or states) fewer frames
    // than the video. EngineError for a movie without frames, a frame of another size
    // than height x width, or a movie that decodes to another count than it states,
    // named with both counts; these, and the reader's own failures, come from the
    // constructor, or from the read that waits on the frames concerned (the read of the
    // last frame waits for the whole decode and its checks).
    StagedClip(const fs::path& seq, const std::string& video_name, OpenFramesFn open, int max_frames, int height,
               int width, int dilate_width, const DecodeProgressFn& on_decoded = {});
    ~StagedClip();
    StagedClip(const StagedClip&) = delete;
    StagedClip& operator=(const StagedClip&) = delete;

    std::int64_t frames() const { return real_; }  // before padding
    std::int64_t padded_frames() const { return padded_length(real_); }
    const std::string& prompt() const { return prompt_; }  // "bg" of prompt.json

    // Frame t of the padded clip, asked for in rising order: RGB as decoded (CV_8UC3, read
    // back from the spool, a picture of its own) and the quad levels with the hole grown
    // (CV_8UC1).
    void read(std::int64_t t, cv::Mat& rgb, cv::Mat& quad);
    // Frame t (< frames()) as read, read back from the spool once it has been read: 8-bit,
    // as float 0..1, and its quad levels. From any thread.
    cv::Mat rgb8(std::int64_t t) const;
    cv::Mat rgb(std::int64_t t) const;
    cv::Mat quad(std::int64_t t) const;
    // The clip as a pipeline's stream: every filled frame goes to `write`; a frame read is
    // read back from the spool whenever the fill asks for it again.
    ClipStream stream(std::function<void(std::int64_t t, const cv::Mat& rgb)> write);

private:
    struct Movie {
        fs::path path;
        std::unique_ptr<FrameSource> source;
        std::optional<std::int64_t> stated;  // what its header counts
    };
    // The decode thread's work: both movies into the spools (written through the two
    // files, which it closes), `expected` frames of each when known, else all of each.
    // With `mask_beside` the mask is decoded on a thread of its own beside the video, else
    // whole before it.
    void decode(Movie video, Movie mask, std::optional<std::int64_t> expected, const std::string& video_name,
                int video_out, int mask_out, bool mask_beside);
    // Waits until `frames` frames of both movies are spooled (with `all`, until the decode
    // is over), telling on_decoded_ of those spooled since it was last told; the decode's
    // failure, when it has failed.
    void wait_for(std::int64_t frames, bool all);
    void stop_decode() noexcept;

    fs::path seq_;
    OpenFramesFn open_;
    int max_frames_;
    int height_;
    int width_;
    int dilate_;
    std::int64_t real_ = 0;
    std::string prompt_;
    DecodeProgressFn on_decoded_;
    std::int64_t told_ = 0;  // frames on_decoded_ has been told of
    // The decoded frames, raw and in order: RGB bytes, and the quad levels with the hole
    // grown. The decode thread appends; the clip reads them back by their place.
    fs::path video_spool_;
    fs::path mask_spool_;
    int video_in_ = -1;
    int mask_in_ = -1;
    // Frames read so far (the spools hold them): read back from any thread.
    std::atomic<std::int64_t> loaded_{0};
    // What the decode thread shares with the reader, under mutex_.
    std::mutex mutex_;
    std::condition_variable spooled_changed_;
    std::int64_t spooled_ = 0;  // frames of both movies in the spools
    bool decode_over_ = false;
    // Under a pids limit the holes are grown as the fill reads them, after the decoders are
    // gone: their growing starts the image library's threads.
    bool grow_on_read_ = false;
    std::exception_ptr failure_;
    std::atomic<bool> stop_{false};
    std::thread decoder_;
};

// The hole of an 8-bit quad mask grown by `width` pixels: kept pixels that near become the
// affected level.
cv::Mat grow_quad_hole(const cv::Mat& quad, int width);

// "-1" for {-1}, "05" for {5}: each id at least two characters wide, joined by "_".
std::string fg_tag(const std::vector<int>& keep_fg_ids);

struct RunInferenceArgs {
    std::shared_ptr<Config> config;
    std::shared_ptr<CogVideoXFunInpaintPipeline> pipeline;
    std::shared_ptr<AutoencoderKLCogVideoX> vae;
    std::optional<at::Generator> generator{};
    std::string input_video_name;
    std::vector<int> keep_fg_ids{-1};
};

// Pass 1 over the staged sequence data_rootdir/run_seqs: the fill, then the result movie
// "<name>-fg=<tag>-NNNN.mp4" and the in/out row "<name>_tuple-fg=<tag>-NNNN.mp4" in
// experiment.save_path, through the prediction script's writers. With skip_if_exists and
// a result movie present, nothing runs.
void run_inference(const RunInferenceArgs& args);

}  // namespace tsy::erase_cpu
