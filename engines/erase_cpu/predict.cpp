#include "engines/erase_cpu/predict.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "engines/erase_cpu/movie_header.h"
#include "engines/erase_cpu/repository.h"

namespace tsy::erase_cpu {
namespace {

namespace vm = void_mask_utils;

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("engines.erase_cpu");
    return logger;
}

std::string ffmpeg_program() {
    const char* bin = std::getenv(std::string(FFMPEG_LOCATION_ENV).c_str());
    return bin && *bin ? std::string(bin) : std::string("ffmpeg");
}

subprocess::RunResult run_ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {ffmpeg_program(), "-nostdin", "-hide_banner", "-v", "error"});
    subprocess::SpawnOptions options{.argv = std::move(args), .stdin_mode = subprocess::Stdio::null,
                                     .search_path = true};
    subprocess::RunResult r = subprocess::run(std::move(options));
    if (r.exit_code != 0) throw EngineError("ffmpeg failed (" + std::to_string(r.exit_code) + "): " + r.err);
    return r;
}

// 8-bit RGB frames [T, H, W, 3] of a [C, T, H, W] video in 0..1 (one or three channels).
torch::Tensor rgb8(const torch::Tensor& video) {
    torch::Tensor v = video.to(torch::kFloat32);
    if (v.size(0) == 1) v = v.expand({3, v.size(1), v.size(2), v.size(3)});
    return (v.clamp(0, 1) * 255.0f).round().to(torch::kUInt8).permute({1, 2, 3, 0}).contiguous();
}

void encode_movie(const torch::Tensor& frames_thwc, const std::string& path, int fps) {
    const std::int64_t h = frames_thwc.size(1), w = frames_thwc.size(2);
    const fs::path target = path;
    // The frames FFmpeg encodes lie beside the movie, in the folder the run writes: written,
    // read and removed through that folder as it is held, never through its path again, so
    // a folder swapped for another shot's meanwhile has nothing of it written or removed.
    const held_folder::HeldFolder folder =
        held_folder::HeldFolder::make(target.has_parent_path() ? target.parent_path() : fs::path("."));
    const std::string raw = target.filename().string() + ".frames.rgb";
    folder.write_bytes(raw,
                       std::string_view(static_cast<const char*>(frames_thwc.data_ptr()),
                                        static_cast<std::size_t>(frames_thwc.numel())),
                       /*durable=*/false);
    const std::string raw_input = (held_folder::descriptor_path(folder.fd()) / raw).string();
    const auto drop_raw = [&] { held_folder::remove_tree_at(folder.fd(), raw); };
    try {
        atomic_io::replace_with(target, [&](const fs::path& tmp) {
            const video_array_io::ThreadArgs threads = video_array_io::thread_args_in_room();
            std::vector<std::string> args = {"-y"};
            args.insert(args.end(), threads.input.begin(), threads.input.end());
            args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", fmt::format("{}x{}", w, h), "-r",
                                     std::to_string(std::max(1, fps)), "-i", raw_input,
                                     // Lossless 4:4:4: the only change outside the hole is the colour conversion.
                                     "-c:v", "libx264", "-preset", "veryfast", "-crf", "0", "-pix_fmt", "yuv444p"});
            args.insert(args.end(), threads.output.begin(), threads.output.end());
            args.insert(args.end(), {"-f", "mp4", tmp.string()});
            run_ffmpeg(std::move(args));
        });
    } catch (...) {
        drop_raw();
        throw;
    }
    drop_raw();
}

int count_matching(const fs::path& folder, const std::string& pattern) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file() && ::fnmatch(pattern.c_str(), e.path().filename().c_str(), 0) == 0) ++n;
    return n;
}

std::pair<int, int> parse_sample_size(const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    const std::size_t x = text.find('x');
    const auto refused = [&] { return ValueError("sample_size " + text + " is not of the form HEIGHTxWIDTH"); };
    if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) throw refused();
    // Each side a whole number of pixels, refused in these words rather than the bare
    // conversion's.
    const auto side = [&](const std::string& part) {
        const std::optional<std::int64_t> n = values::try_int(Json(part));
        if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) throw refused();
        return static_cast<int>(*n);
    };
    return {side(text.substr(0, x)), side(text.substr(x + 1))};
}

// 8-bit RGB of a float RGB frame in 0..1, rounded as the batch writers round.
cv::Mat rgb8_frame(const cv::Mat& rgb) {
    cv::Mat clipped, out;
    cv::min(cv::max(rgb, 0.0), 1.0, clipped);
    clipped.convertTo(out, CV_8UC3, 255.0);
    return out;
}

// Lossless 4:4:4: the only change outside the hole is the colour conversion. Under a pids
// limit FFmpeg's threads are held to the room.
video_array_io::WriteOptions own_movie_options(int fps, int height, int width) {
    const video_array_io::ThreadArgs threads = video_array_io::thread_args_in_room();
    std::vector<std::string> output = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "0", "-pix_fmt", "yuv444p"};
    output.insert(output.end(), threads.output.begin(), threads.output.end());
    output.insert(output.end(), {"-f", "mp4"});
    return {.width = width,
            .height = height,
            .fps = std::max(1, fps),
            .input_args = threads.input,
            .output_args = std::move(output),
            .program = ffmpeg_program()};
}

class OwnMovieSink : public FrameSink {
public:
    OwnMovieSink(const std::string& path, int fps, int height, int width)
        : writer_(path, own_movie_options(fps, height, width)) {}
    void write(const cv::Mat& rgb) override { writer_.write(rgb8_frame(rgb)); }
    void finish() override { writer_.finish(); }

private:
    video_array_io::FrameWriter writer_;
};

class FfmpegFrames : public FrameSource {
public:
    // A movie whose header counts its frames has its streams described there too, so
    // FFmpeg need not decode ahead to learn them.
    FfmpegFrames(const fs::path& movie, const VideoReadRequest& request, const std::string& program)
        : stated_(mp4_video_frames(movie)),
          reader_(movie, video_array_io::ReadOptions{.max_frames = request.max_frames, .width = request.width,
                                                     .height = request.height, .grey = request.grey,
                                                     .nearest = request.grey, .program = program,
                                                     .filter_threads = request.filter_threads,
                                                     .decode_threads = request.decode_threads,
                                                     .header_describes_streams = stated_.has_value()}) {}
    bool next(cv::Mat& frame) override { return reader_.next(frame); }
    std::optional<std::int64_t> stated_frames() const override { return stated_; }

private:
    std::optional<std::int64_t> stated_;
    video_array_io::FrameReader reader_;
};

// "bg" of a staged sequence's prompt.json; empty when there is none.
std::string staged_prompt(const fs::path& seq) {
    std::ifstream pj(seq / "prompt.json", std::ios::binary);
    if (!pj) return {};
    std::stringstream ss;
    ss << pj.rdbuf();
    const Json p = json::loads(ss.str());
    if (p.is_object() && p.contains("bg") && p["bg"].is_string()) return p["bg"].get<std::string>();
    return {};
}

// Pass 1 with its frames streamed: decoded as the fill asks for them, written to the
// movies as they come out of it.
// The pipeline call both roads make: the run configuration's model settings, the step
// count and a log line per denoising step. The caller adds the prompt and the frames.
PipelineCall pipeline_call(const Config& cfg, const RunInferenceArgs& args, int h, int w) {
    const int steps = cfg.video_model.value("num_inference_steps", 50);
    return PipelineCall{
        .num_frames = cfg.video_model.value("temporal_window_size", 85),
        .negative_prompt = cfg.video_model.value("negative_prompt", Json()),
        .height = h,
        .width = w,
        .generator = args.generator,
        .guidance_scale = cfg.video_model.value("guidance_scale", 1.0),
        .num_inference_steps = steps,
        .strength = cfg.video_model.value("denoise_strength", 1.0),
        .use_trimask = true,
        .zero_out_mask_region = cfg.video_model.value("zero_out_mask_region", Json(false)),
        .use_vae_mask = cfg.video_model.value("use_vae_mask", Json(false)),
        .stack_mask = cfg.video_model.value("stack_mask", Json(false)),
        .callback_on_step_end =
            [steps](CogVideoXFunInpaintPipeline&, int i, double, Json record) {
                log().info("cpu engine: denoise %d/%d", i + 1, steps);
                return record;
            },
    };
}

// The clip's decode is the first share of a streamed pass's work: it is told to the
// pipeline's work listener together with the fill's own reports, which come beside it, so
// the listener sees one work that only grows. Both are told on the fill's thread.
class DecodeThenFill {
public:
    explicit DecodeThenFill(CogVideoXFunInpaintPipeline& pipeline)
        : pipeline_(pipeline), listener_(pipeline.on_work) {
        if (!listener_) return;
        pipeline_.on_work = [this](long long done, long long total) {
            if (total <= 0) return;
            filled_ = static_cast<double>(done) / static_cast<double>(total);
            tell();
        };
    }
    ~DecodeThenFill() { pipeline_.on_work = listener_; }
    DecodeThenFill(const DecodeThenFill&) = delete;
    DecodeThenFill& operator=(const DecodeThenFill&) = delete;

    DecodeProgressFn decoded() {
        return [this](std::int64_t done, std::int64_t bound) {
            decoded_ = DECODE_SHARE * static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(bound, 1));
            tell();
        };
    }

private:
    // About what decoding a frame of the plate costs beside filling and handing it on.
    static constexpr double DECODE_SHARE = 0.1;
    static constexpr long long SCALE = 1'000'000;

    // The fill's work is laid over what the decode leaves, so the share grows with either.
    void tell() const {
        const double share = decoded_ + (1.0 - decoded_) * filled_;
        if (listener_) listener_(std::llround(std::clamp(share, 0.0, 1.0) * SCALE), SCALE);
    }

    CogVideoXFunInpaintPipeline& pipeline_;
    std::function<void(long long, long long)> listener_;
    double decoded_ = 0.0;
    double filled_ = 0.0;
};

void run_streamed(const RunInferenceArgs& args, const fs::path& seq, int h, int w, const OpenFramesFn& open_frames,
                  const OpenFrameSinkFn& open_movie, const OpenFrameSinkFn& open_row, const std::string& movie,
                  const std::string& row_movie) {
    const Config& cfg = *args.config;
    DecodeThenFill work(*args.pipeline);
    StagedClip clip(seq, args.input_video_name, open_frames, cfg.data.value("max_video_length", 197), h, w,
                    cfg.data.value("dilate_width", 11), work.decoded());
    const std::int64_t real = clip.frames();
    const int fps = cfg.data.value("fps", 12);
    std::unique_ptr<FrameSink> out = open_movie ? open_movie(movie, fps, h, w) : nullptr;
    std::unique_ptr<FrameSink> row = open_row ? open_row(row_movie, fps, h, 3 * w) : nullptr;

    PipelineCall call = pipeline_call(cfg, args, h, w);
    call.prompt = clip.prompt();
    call.stream = clip.stream([&](std::int64_t t, const cv::Mat& filled) {
        if (t >= real) return;  // padding
        if (out) out->write(filled);
        if (row) {
            cv::Mat level, mask3, line;
            clip.quad(t).convertTo(level, CV_32F, 1.0 / 255.0);
            cv::merge(std::vector<cv::Mat>{level, level, level}, mask3);
            cv::hconcat(std::vector<cv::Mat>{clip.rgb(t), mask3, filled}, line);
            row->write(line);
        }
    });
    (*args.pipeline)(call);
    if (out) out->finish();
    if (row) row->finish();
}

}  // namespace

std::int64_t count_frames(const OpenFramesFn& open, const fs::path& movie, int max_frames) {
    std::unique_ptr<FrameSource> src =
        open(movie, VideoReadRequest{.max_frames = max_frames, .height = 8, .width = 8, .grey = true});
    std::int64_t n = 0;
    cv::Mat f;
    while (src->next(f)) ++n;
    if (n == 0) throw EngineError("no frames were read from " + movie.string());
    return n;
}

namespace {

// Past this many, the video's scaling is no longer what the decode waits on.
constexpr int MOST_SCALING_THREADS = 6;
// ...and past this many, the decode no longer gains from more frame threads, which each
// hold a frame of the plate's size.
constexpr int MOST_DECODE_THREADS = 4;

int open_spool(const fs::path& spool, bool write) {
    const int fd = write ? ::open(spool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                         : ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error(write ? "cannot write decoded frames" : "cannot read decoded frames", spool,
                                   std::error_code(errno, std::generic_category()));
    return fd;
}

void close_spool(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void write_spooled(int fd, const cv::Mat& frame, const fs::path& spool) {
    const cv::Mat whole = frame.isContinuous() ? frame : frame.clone();
    const char* at = reinterpret_cast<const char*>(whole.data);
    std::size_t left = whole.total() * whole.elemSize();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw fs::filesystem_error("cannot write decoded frames", spool,
                                       std::error_code(n < 0 ? errno : EIO, std::generic_category()));
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

// False when the spool ends before the frame does.
bool read_spooled(int fd, cv::Mat& frame, std::int64_t index, const fs::path& spool) {
    const std::size_t bytes = frame.total() * frame.elemSize();
    char* at = reinterpret_cast<char*>(frame.data);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n =
            ::pread(fd, at + done, bytes - done, static_cast<off_t>(index * static_cast<std::int64_t>(bytes) + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw fs::filesystem_error("cannot read decoded frames", spool, std::error_code(errno, std::generic_category()));
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

StagedClip::StagedClip(const fs::path& seq, const std::string& video_name, OpenFramesFn open, int max_frames,
                       int height, int width, int dilate_width, const DecodeProgressFn& on_decoded)
    : seq_(seq), open_(std::move(open)), max_frames_(max_frames), height_(height), width_(width),
      dilate_(dilate_width), on_decoded_(on_decoded), video_spool_(seq / "input_video.frames"),
      mask_spool_(seq / "quadmask_0.frames") {
    if (!open_) throw ValueError("a staged clip needs a streaming reader");
    int video_out = -1, mask_out = -1;
    try {
        // Both movies decode side by side, each in its own reader, so neither waits on the
        // other. The video's decode and scaling (its area average most of all) take several
        // threads: the fill's first window waits on most of the video.
        const fs::path video_movie = seq_ / "input_video.mp4", mask_movie = seq_ / "quadmask_0.mp4";
        const int threads = std::max(1, at::get_num_threads());
        // Under a pids limit the decoders' threads are not counted in the fill's pools: the
        // clip is decoded whole before the fill starts them, on the threads it had before.
        const bool limited = cpu_budget::task_room().has_value();
        grow_on_read_ = limited;
        // Under a pids limit FFmpeg's threads come out of the room left now, one each when it
        // is tight: an FFmpeg refused a thread in the middle of a movie waits for it for ever.
        const int in_room = limited ? cpu_budget::threads_in_room(2, 3) : 0;
        Movie video{video_movie,
                    open_(video_movie,
                          VideoReadRequest{.max_frames = max_frames_, .height = height_, .width = width_,
                                           .filter_threads =
                                               limited ? in_room : std::clamp(threads / 2, 1, MOST_SCALING_THREADS),
                                           .decode_threads =
                                               limited ? in_room : std::clamp(threads / 3, 2, MOST_DECODE_THREADS)}),
                    std::nullopt};
        Movie mask{mask_movie,
                   open_(mask_movie, VideoReadRequest{.max_frames = max_frames_, .height = height_, .width = width_,
                                                      .grey = true,
                                                      .filter_threads = limited ? in_room : std::clamp(threads / 4, 1, 2)}),
                   std::nullopt};
        video.stated = video.source->stated_frames();
        mask.stated = mask.source->stated_frames();
        std::optional<std::int64_t> expected;
        if (video.stated && mask.stated) {
            const auto capped = [&](std::int64_t n) {
                return max_frames_ > 0 ? std::min<std::int64_t>(n, max_frames_) : n;
            };
            expected = capped(*video.stated);
            const std::int64_t quads = capped(*mask.stated);
            if (quads < *expected)
                throw ValueError(
                    fmt::format("the quad mask of {} holds {} frames but the video {}", video_name, quads, *expected));
            real_ = *expected;
        }
        video_out = open_spool(video_spool_, true);
        mask_out = open_spool(mask_spool_, true);
        video_in_ = open_spool(video_spool_, false);
        mask_in_ = open_spool(mask_spool_, false);
        if (limited) {
            // Under a pids limit no thread is started for it: the clip is decoded here.
            const int vo = video_out, mo = mask_out;
            video_out = mask_out = -1;  // the decode's now
            decode(std::move(video), std::move(mask), expected, video_name, vo, mo, /*mask_beside=*/false);
        } else {
            decoder_ = std::thread([this, video = std::move(video), mask = std::move(mask), expected, video_name,
                                    video_out, mask_out]() mutable {
                ::pthread_setname_np(::pthread_self(), "erase-decode");
                decode(std::move(video), std::move(mask), expected, video_name, video_out, mask_out,
                       /*mask_beside=*/true);
            });
            video_out = mask_out = -1;  // the decode's now
        }
        // A movie that does not state its length is decoded whole to count it.
        if (!expected || limited) {
            wait_for(0, true);
            if (!expected) real_ = spooled_;
        }
    } catch (...) {
        stop_decode();
        close_spool(video_out);
        close_spool(mask_out);
        close_spool(video_in_);
        close_spool(mask_in_);
        std::error_code ec;
        fs::remove(video_spool_, ec);
        fs::remove(mask_spool_, ec);
        throw;
    }
    prompt_ = staged_prompt(seq_);
}

StagedClip::~StagedClip() {
    stop_decode();
    close_spool(video_in_);
    close_spool(mask_in_);
    std::error_code ec;
    fs::remove(video_spool_, ec);
    fs::remove(mask_spool_, ec);
}

void StagedClip::stop_decode() noexcept {
    stop_ = true;
    if (decoder_.joinable()) decoder_.join();
}

void StagedClip::decode(Movie video, Movie mask, std::optional<std::int64_t> expected, const std::string& video_name,
                        int video_out, int mask_out, bool mask_beside) {
    std::exception_ptr failure;
    // What the two decodes share, under mutex_: the frames each has spooled, and where and
    // how one broke (a reader's failure, or a frame of another size, at that frame).
    std::int64_t frames = 0, quads = 0;
    std::exception_ptr video_failure, mask_failure;
    bool mask_over = false;
    const cv::Size size(width_, height_);
    const auto check = [&](const cv::Mat& frame, int type) {
        if (frame.size() != size || frame.type() != type)
            throw EngineError(fmt::format("the video package gave {} a frame of {}x{} instead of {}x{}", seq_.string(),
                                          frame.cols, frame.rows, width_, height_));
    };
    // A frame appended to its spool and counted; the clip's frame is read once both spools
    // hold it.
    const auto append = [&](const cv::Mat& stored, int fd, const fs::path& spool, std::int64_t& count) {
        write_spooled(fd, stored, spool);
        std::lock_guard lock(mutex_);
        ++count;
        spooled_ = std::min(frames, quads);
        spooled_changed_.notify_all();
    };
    // Called while a decode's failure is handled.
    const auto failed = [&](std::exception_ptr& failure_of) {
        std::lock_guard lock(mutex_);
        failure_of = std::current_exception();
    };
    // The quad mask is decoded on a thread of its own, as fast as it decodes, rather than
    // a frame at a time beside the video: its decoder, a whole FFmpeg process, is then gone
    // long before the video's, which the fill's first window waits on.
    const auto decode_mask = [&] {
        try {
            cv::Mat quad;
            for (;;) {
                {
                    // No mask frame is wanted past the frame the video broke at.
                    std::lock_guard lock(mutex_);
                    if (stop_ || (video_failure && quads >= frames)) break;
                }
                if (expected && quads == *expected) break;
                if (!mask.source->next(quad)) break;
                check(quad, CV_8UC1);
                append(grow_on_read_ ? quad : grow_quad_hole(quad, dilate_), mask_out, mask_spool_, quads);
            }
        } catch (...) {
            failed(mask_failure);
        }
        mask.source.reset();
        std::lock_guard lock(mutex_);
        mask_over = true;
        spooled_changed_.notify_all();
    };
    std::thread mask_thread;
    try {
        if (mask_beside) {
            mask_thread = std::thread([&decode_mask] {
                ::pthread_setname_np(::pthread_self(), "erase-decode-q");
                decode_mask();
            });
        } else {
            decode_mask();
        }
    } catch (const std::system_error&) {
        // No thread for it: the mask is decoded here first.
        decode_mask();
    }
    // The video frames past the count its header states.
    std::int64_t surplus = 0;
    try {
        cv::Mat rgb8;
        while (!stop_) {
            {
                // A mask that broke, or stopped short of a stated count, before the frames
                // the video has come to: no further video frame is of use.
                std::lock_guard lock(mutex_);
                if (mask_over && quads < frames && (mask_failure || expected)) break;
            }
            if (expected && frames == *expected) {
                while (!stop_ && video.source->next(rgb8)) ++surplus;
                break;
            }
            if (!video.source->next(rgb8)) break;
            check(rgb8, CV_8UC3);
            append(rgb8, video_out, video_spool_, frames);
        }
    } catch (...) {
        failed(video_failure);
    }
    video.source.reset();
    if (mask_thread.joinable()) mask_thread.join();
    try {
        // The failure a read of both movies frame by frame meets first: at each frame the
        // video's read, then the mask's. A movie decoded to another count than its header
        // states is damaged: never a shorter clip, nor one padded out.
        const auto miscounted = [](const Movie& movie, std::int64_t decoded) {
            return EngineError(fmt::format("{} holds {} frames but its header counts {}", movie.path.string(), decoded,
                                           movie.stated.value_or(0)));
        };
        if (quads < frames && mask_failure) std::rethrow_exception(mask_failure);
        if (quads < frames && expected && !stop_) throw miscounted(mask, quads);
        if (video_failure) std::rethrow_exception(video_failure);
        if (surplus > 0) throw miscounted(video, frames + surplus);
        const bool video_closed = ::close(video_out) == 0, mask_closed = ::close(mask_out) == 0;
        video_out = mask_out = -1;
        if (!video_closed || !mask_closed)
            throw fs::filesystem_error("cannot write decoded frames", seq_, std::make_error_code(std::errc::io_error));
        if (!stop_) {
            if (expected && frames < *expected) throw miscounted(video, frames);
            if (frames == 0) throw EngineError("no frames were read from " + video.path.string());
            if (quads == 0) throw EngineError("no frames were read from " + mask.path.string());
            if (quads < frames)
                throw ValueError(
                    fmt::format("the quad mask of {} holds {} frames but the video {}", video_name, quads, frames));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    close_spool(video_out);
    close_spool(mask_out);
    std::lock_guard lock(mutex_);
    decode_over_ = true;
    failure_ = failure;
    spooled_changed_.notify_all();
}

void StagedClip::wait_for(std::int64_t frames, bool all) {
    const std::int64_t bound = max_frames_ > 0 ? max_frames_ : 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::int64_t spooled = spooled_;
        if (on_decoded_ && told_ < spooled) {
            lock.unlock();
            while (told_ < spooled) {
                ++told_;
                on_decoded_(told_, std::max(bound, told_));
            }
            lock.lock();
            continue;
        }
        if (failure_) std::rethrow_exception(failure_);
        if (!all && spooled >= frames) return;
        if (decode_over_) {
            if (spooled < frames) throw EngineError(fmt::format("{} ended before its frame {}", seq_.string(), spooled));
            return;
        }
        spooled_changed_.wait(lock);
    }
}

void StagedClip::read(std::int64_t t, cv::Mat& rgb_out, cv::Mat& quad_out) {
    const std::int64_t source = mirrored_index(t, real_);
    // The last frame waits for the whole decode, so that no fill ends on a clip that
    // decoded to another length than it said.
    if (loaded_.load() <= source) wait_for(source + 1, source + 1 >= real_);
    if (loaded_.load() <= source) loaded_.store(source + 1);
    rgb_out = rgb8(source);
    quad_out = quad(source);
}

// Read back from the spool each time it is asked for: the fill keeps the part around the
// hole it needs, and whole frames held for every frame of the window until they are
// written would grow the process with the window.
cv::Mat StagedClip::rgb8(std::int64_t t) const {
    cv::Mat pixels(height_, width_, CV_8UC3);
    if (t < 0 || t >= loaded_.load() || !read_spooled(video_in_, pixels, t, video_spool_))
        throw EngineError(fmt::format("{} ended before its frame {}", seq_.string(), t));
    return pixels;
}

cv::Mat StagedClip::rgb(std::int64_t t) const {
    cv::Mat out;
    rgb8(t).convertTo(out, CV_32FC3, 1.0 / 255.0);
    return out;
}

cv::Mat StagedClip::quad(std::int64_t t) const {
    cv::Mat levels(height_, width_, CV_8UC1);
    if (t < 0 || t >= loaded_.load() || !read_spooled(mask_in_, levels, t, mask_spool_))
        throw EngineError(fmt::format("{} ended before its frame {}", seq_.string(), t));
    return grow_on_read_ ? grow_quad_hole(levels, dilate_) : levels;
}

ClipStream StagedClip::stream(std::function<void(std::int64_t, const cv::Mat&)> write) {
    return ClipStream{
        .frames = padded_frames(),
        .read = [this](std::int64_t t, cv::Mat& frame, cv::Mat& q) { read(t, frame, q); },
        .write = std::move(write),
        .reread = [this](std::int64_t t, cv::Mat& frame) { frame = rgb8(mirrored_index(t, real_)); },
    };
}

std::unique_ptr<FrameSink> own_open_movie(const std::string& path, int fps, int height, int width) {
    return std::make_unique<OwnMovieSink>(path, fps, height, width);
}

std::unique_ptr<FrameSource> open_ffmpeg_frames(const fs::path& movie, const VideoReadRequest& request,
                                                const std::string& program) {
    return std::make_unique<FfmpegFrames>(movie, request, program);
}

UtilsModule& utils_module() {
    import_module(MODULE_UTILS);
    static UtilsModule m;
    static const bool bound = [] {
        m.save_videos_grid = SaveVideosGridFn(StreamingVideoWriter{&own_save_videos_grid, &own_open_movie});
        m.save_inout_row = SaveInoutRowFn(StreamingRowWriter{&own_save_inout_row, &own_open_movie});
        return true;
    }();
    (void)bound;
    return m;
}

PredictScriptModule& predict_script_module() {
    import_module(MODULE_PREDICT);
    static PredictScriptModule m;
    // The script binds the writers by name when it is first imported.
    static const bool bound = [] {
        UtilsModule& utils = utils_module();
        m.save_videos_grid = utils.save_videos_grid.get();
        m.save_inout_row = utils.save_inout_row.get();
        return true;
    }();
    (void)bound;
    return m;
}

void own_save_videos_grid(const torch::Tensor& videos, const std::string& path, int fps) {
    if (videos.dim() != 5) throw ValueError("videos must be laid out [videos, channels, frames, height, width]");
    std::vector<torch::Tensor> row;
    for (std::int64_t b = 0; b < videos.size(0); ++b) row.push_back(rgb8(videos[b]));
    encode_movie(torch::cat(row, 2).contiguous(), path, fps);
}

void own_save_inout_row(const torch::Tensor& input_video, const torch::Tensor& input_mask,
                        const torch::Tensor& output_video, const std::string& path, int fps) {
    const std::int64_t t = std::min({input_video.size(2), input_mask.size(2), output_video.size(2)});
    torch::Tensor row = torch::cat({rgb8(input_video[0].narrow(1, 0, t)), rgb8(input_mask[0].narrow(1, 0, t)),
                                    rgb8(output_video[0].narrow(1, 0, t))},
                                   2);
    encode_movie(row.contiguous(), path, fps);
}

std::vector<cv::Mat> own_read_frames(const fs::path& movie, const VideoReadRequest& request) {
    if (!fs::is_regular_file(movie))
        throw fs::filesystem_error("no such movie", movie, std::make_error_code(std::errc::no_such_file_or_directory));
    // Through the one movie opener: the file protocol and the movie containers alone.
    const video_array_io::ThreadArgs threads = video_array_io::thread_args_in_room();
    std::vector<std::string> args = threads.input;
    const std::vector<std::string> input = ffmpeg_tools::movie_input_args(movie);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-vf", fmt::format("scale={}:{}:flags={}", request.width, request.height,
                                                request.grey ? "neighbor" : "area")});
    if (request.max_frames > 0) {
        args.push_back("-frames:v");
        args.push_back(std::to_string(request.max_frames));
    }
    args.insert(args.end(), threads.output.begin(), threads.output.end());
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", request.grey ? "gray" : "rgb24", "-"});
    const subprocess::RunResult r = run_ffmpeg(args);
    const std::size_t frame_bytes =
        static_cast<std::size_t>(request.height) * request.width * (request.grey ? 1 : 3);
    std::vector<cv::Mat> out;
    for (std::size_t at = 0; frame_bytes > 0 && at + frame_bytes <= r.out.size(); at += frame_bytes)
        out.push_back(cv::Mat(request.height, request.width, request.grey ? CV_8UC1 : CV_8UC3,
                              const_cast<char*>(r.out.data() + at))
                          .clone());
    if (out.empty()) throw EngineError("ffmpeg decoded no frames from " + movie.string());
    return out;
}

VideoPackage& video_package() {
    static VideoPackage package;
    static const bool initialised = [] {
        package.read_frames = ReadFramesFn(StreamingReader{
            &own_read_frames, [](const fs::path& movie, const VideoReadRequest& request) {
                if (!fs::is_regular_file(movie))
                    throw fs::filesystem_error("no such movie", movie,
                                               std::make_error_code(std::errc::no_such_file_or_directory));
                return open_ffmpeg_frames(movie, request, ffmpeg_program());
            }});
        return true;
    }();
    (void)initialised;
    return package;
}

std::vector<cv::Mat> decode_video(const fs::path& movie, int max_frames, int height, int width, bool grey) {
    const ReadFramesFn read = video_package().read_frames.get();
    if (!read) throw RuntimeError("the repository's video package has no reader");
    std::vector<cv::Mat> frames = read(movie, VideoReadRequest{.max_frames = max_frames, .height = height,
                                                               .width = width, .grey = grey});
    for (cv::Mat& f : frames) {
        if (f.rows != height || f.cols != width || f.type() != (grey ? CV_8UC1 : CV_8UC3))
            throw EngineError(fmt::format("the video package gave {} a frame of {}x{} type {} instead of {}x{}",
                                          movie.string(), f.cols, f.rows, f.type(), width, height));
        if (!grey) {
            cv::Mat scaled;
            f.convertTo(scaled, CV_32FC3, 1.0 / 255.0);
            f = scaled;
        }
    }
    if (frames.empty()) throw EngineError("no frames were read from " + movie.string());
    return frames;
}

std::int64_t padded_length(std::int64_t frames, int ratio) {
    const std::int64_t r = std::max(1, ratio);
    return ((frames - 1 + r - 1) / r) * r + 1;
}

std::int64_t mirrored_index(std::int64_t i, std::int64_t frames) {
    // Mirror back and forth over the clip so the motion stays continuous.
    const std::int64_t period = frames > 1 ? 2 * (frames - 1) : 1;
    const std::int64_t m = frames > 1 ? i % period : 0;
    return m < frames ? m : period - m;
}

torch::Tensor temporal_padding(const torch::Tensor& clip, int ratio) {
    if (!clip.defined() || clip.dim() != 5 || clip.size(2) == 0) throw ValueError("temporal_padding needs a non-empty clip");
    const std::int64_t t = clip.size(2);
    const std::int64_t target = padded_length(t, ratio);
    if (target == t) return clip;
    std::vector<std::int64_t> index;
    for (std::int64_t i = 0; i < target; ++i) index.push_back(mirrored_index(i, t));
    return clip.index_select(2, torch::tensor(index, torch::kLong)).contiguous();
}

torch::Tensor temporal_padding(const torch::Tensor& tensor, const TemporalPaddingOptions& options) {
    if (!tensor.defined() || tensor.dim() == 0) throw ValueError("temporal_padding needs a tensor");
    const std::int64_t dim = options.dim < 0 ? options.dim + tensor.dim() : options.dim;
    if (dim < 0 || dim >= tensor.dim()) throw ValueError("temporal_padding: no axis " + std::to_string(options.dim));
    const std::int64_t t = tensor.size(dim);
    if (t == 0) throw ValueError("temporal_padding needs a non-empty tensor");
    if (options.min_length < 1 || options.max_length < options.min_length)
        throw ValueError(fmt::format("temporal_padding: no length lies between {} and {}", options.min_length,
                                     options.max_length));
    if (t > options.max_length) return tensor.narrow(dim, 0, options.max_length).contiguous();
    if (t >= options.min_length) return tensor;
    std::vector<std::int64_t> index;
    for (std::int64_t i = 0; i < options.min_length; ++i) index.push_back(mirrored_index(i, t));
    return tensor.index_select(dim, torch::tensor(index, torch::kLong)).contiguous();
}

cv::Mat grow_quad_hole(const cv::Mat& quad, int width) {
    cv::Mat snapped = vm::snap_quad_levels(quad);
    if (width <= 0) return snapped;
    const cv::Mat hole = vm::hole_from_quad(snapped);
    cv::Mat grown;
    cv::dilate(hole, grown, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * width + 1, 2 * width + 1)));
    cv::Mat ring = grown & (hole == 0);
    snapped.setTo(vm::QUAD_AFFECTED, ring);
    return snapped;
}

VideoMaskInput get_video_mask_input(const std::string& video_name, const VideoMaskInputOptions& options) {
    const fs::path seq = fs::path(options.data_rootdir) / video_name;
    const auto [h, w] = options.sample_size;
    const std::vector<cv::Mat> frames = decode_video(seq / "input_video.mp4", options.max_video_length, h, w, false);
    const std::vector<cv::Mat> quads = decode_video(seq / "quadmask_0.mp4", options.max_video_length, h, w, true);
    if (quads.size() < frames.size())
        throw ValueError(fmt::format("the quad mask of {} holds {} frames but the video {}", video_name, quads.size(),
                                     frames.size()));
    const std::int64_t t = static_cast<std::int64_t>(frames.size());
    torch::Tensor video = torch::empty({t, h, w, 3}, torch::kFloat32);
    torch::Tensor mask = torch::empty({t, h, w}, torch::kFloat32);
    for (std::int64_t i = 0; i < t; ++i) {
        std::memcpy(video[i].data_ptr<float>(), frames[static_cast<std::size_t>(i)].ptr<float>(0),
                    static_cast<std::size_t>(h) * w * 3 * sizeof(float));
        cv::Mat grown = grow_quad_hole(quads[static_cast<std::size_t>(i)], options.dilate_width);
        cv::Mat levels;
        grown.convertTo(levels, CV_32F, 1.0 / 255.0);
        std::memcpy(mask[i].data_ptr<float>(), levels.ptr<float>(0), static_cast<std::size_t>(h) * w * sizeof(float));
    }
    VideoMaskInput in;
    in.video = temporal_padding(video.permute({3, 0, 1, 2}).unsqueeze(0).contiguous());
    in.mask = temporal_padding(mask.unsqueeze(0).unsqueeze(0).contiguous());
    in.prompt = staged_prompt(seq);
    in.info = Json{{"frames", t}};
    return in;
}

std::string fg_tag(const std::vector<int>& keep_fg_ids) {
    std::string tag;
    for (std::size_t i = 0; i < keep_fg_ids.size(); ++i) tag += (i ? "_" : "") + fmt::format("{:02d}", keep_fg_ids[i]);
    return tag;
}

void run_inference(const RunInferenceArgs& args) {
    if (!args.config || !args.pipeline) throw ValueError("run_inference needs a configuration and a pipeline");
    PredictScriptModule& script = predict_script_module();
    const Config& cfg = *args.config;
    const fs::path save_path = cfg.experiment.value("save_path", std::string());
    const std::string name = args.input_video_name;
    const std::string tag = fg_tag(args.keep_fg_ids);
    const std::string stem = name + "-fg=" + tag;
    tsy::durable::make_folders(save_path);
    if (cfg.experiment.value("skip_if_exists", false) && count_matching(save_path, stem + "-*.mp4") > 0) {
        log().info("cpu engine: %s already has a result in %s; skipped", name, save_path.string());
        return;
    }
    const auto [h, w] = parse_sample_size(cfg.data.value("sample_size", Json("384x672")));
    {
        // Writers and a reader that take frames one at a time: the clip is streamed.
        const SaveVideosGridFn save =
            script.save_videos_grid ? script.save_videos_grid.get() : utils_module().save_videos_grid.get();
        const SaveInoutRowFn row = script.save_inout_row ? script.save_inout_row.get() : utils_module().save_inout_row.get();
        const ReadFramesFn read = video_package().read_frames.get();
        const StreamingVideoWriter* save_stream = save ? save.target<StreamingVideoWriter>() : nullptr;
        const StreamingRowWriter* row_stream = row ? row.target<StreamingRowWriter>() : nullptr;
        const StreamingReader* read_stream = read ? read.target<StreamingReader>() : nullptr;
        if (save_stream && row_stream && read_stream && read_stream->open) {
            const int index = count_matching(save_path, stem + "-*.mp4") + 1;
            run_streamed(args, fs::path(cfg.data.value("data_rootdir", std::string())) / name, h, w,
                         read_stream->open, save_stream->open, row_stream->open,
                         (save_path / fmt::format("{}-{:04d}.mp4", stem, index)).string(),
                         (save_path / fmt::format("{}_tuple-fg={}-{:04d}.mp4", name, tag, index)).string());
            return;
        }
    }
    const VideoMaskInput input = get_video_mask_input(
        name, VideoMaskInputOptions{
                  .sample_size = {h, w},
                  .keep_fg_ids = args.keep_fg_ids,
                  .max_video_length = cfg.data.value("max_video_length", 197),
                  .temporal_window_size = cfg.video_model.value("temporal_window_size", 85),
                  .data_rootdir = cfg.data.value("data_rootdir", std::string()),
                  .use_trimask = false,
                  .use_quadmask = true,
                  .dilate_width = cfg.data.value("dilate_width", 11),
              });
    PipelineCall call = pipeline_call(cfg, args, h, w);
    call.prompt = input.prompt;
    call.video = input.video;
    call.mask_video = input.mask;
    torch::Tensor videos = (*args.pipeline)(call).videos;
    const std::int64_t real = input.info.value("frames", videos.size(2));
    videos = videos.narrow(2, 0, real).contiguous();
    const int fps = cfg.data.value("fps", 12);
    const int index = count_matching(save_path, stem + "-*.mp4") + 1;
    const std::string movie = (save_path / fmt::format("{}-{:04d}.mp4", stem, index)).string();
    const SaveVideosGridFn save = script.save_videos_grid ? script.save_videos_grid.get() : utils_module().save_videos_grid.get();
    save(videos, movie, fps);
    const SaveInoutRowFn row = script.save_inout_row ? script.save_inout_row.get() : utils_module().save_inout_row.get();
    row(input.video.narrow(2, 0, real), input.mask.narrow(2, 0, real), videos,
        (save_path / fmt::format("{}_tuple-fg={}-{:04d}.mp4", name, tag, index)).string(), fps);
}

}  // namespace tsy::erase_cpu
