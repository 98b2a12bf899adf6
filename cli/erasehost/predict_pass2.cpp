// The Pass 2 request: a Pass 1 result (a movie, or a folder of raw-delivery EXR frames
// stitched into one) refined by the Pass 2 transformer, whose denoising starts from noise
// warped along the Pass 1 result's motion; the noise comes from the warped-noise cache
// when the same Pass 1 movie was warped before.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/noise_cache.h"
#include "cli/erasehost/noise_warp.h"
#include "cli/erasehost/prores_stitch.h"
#include "cli/erasehost/raw_delivery.h"
#include "cli/erasehost/seeding.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/staging.h"
#include "cli/erasehost/work_events.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "engines/erase_cpu/fill.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;
namespace vm = void_mask_utils;

namespace {

using detail::absolute_resolved;
using detail::required;
using detail::stage_event;
using detail::text_of;

constexpr double PASS2_GUIDANCE = 6.0;

// Division that rounds toward minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    if (b == 0) throw ValueError("division by a zero ratio");
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t whole(const Json& value, const std::string& what) {
    try {
        return values::to_int(value);
    } catch (const std::exception& e) {
        throw ValueError(what + " is not a whole number: " + e.what());
    }
}

std::pair<std::int64_t, std::int64_t> sample_size_of(const Json& value) {
    const std::string text = text_of(value);
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t x = text.find('x', at);
        parts.push_back(text.substr(at, x == std::string::npos ? std::string::npos : x - at));
        if (x == std::string::npos) break;
        at = x + 1;
    }
    if (parts.size() != 2) throw ValueError("sample_size " + values::repr(text) + " is not HEIGHTxWIDTH");
    return {whole(Json(parts[0]), "the sample height in " + values::repr(text)),
            whole(Json(parts[1]), "the sample width in " + values::repr(text))};
}

// The one index above every "<save_name>-<digits>.mp4" in the folder: a movie removed from
// the middle of a series never makes a new one take the name of an existing one.
std::int64_t next_movie_index(const held_folder::HeldFolder& folder, const std::string& save_name) {
    const std::string pattern = save_name + "-*.mp4";
    std::int64_t highest = 0;
    for (const std::string& name : detail::names_in(folder)) {
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        const std::string middle = name.substr(save_name.size() + 1, name.size() - save_name.size() - 1 - 4);
        if (middle.empty() || middle.size() > 15 ||
            !std::all_of(middle.begin(), middle.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        highest = std::max<std::int64_t>(highest, std::stoll(middle));
    }
    return highest + 1;
}

}  // namespace

namespace detail {

Json pass2_params(const Json& params) {
    Json copy = params.is_object() ? params : Json::object();
    copy["pass"] = "pass2";
    if (!copy.contains("guidance_scale")) copy["guidance_scale"] = PASS2_GUIDANCE;
    return copy;
}

std::string pass2_video_name(const Json& params, const fs::path& pass1_video) {
    std::string name;
    if (auto it = params.find("video_name"); it != params.end() && values::truthy(*it)) name = text_of(*it);
    if (name.empty()) name = pass1_video.parent_path().filename().string();
    if (name.empty()) name = "clip";
    std::replace(name.begin(), name.end(), '/', '_');
    // "." and ".." name no folder of their own: staged there, the run would leave its root.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) name.assign(name.size(), '_');
    return name;
}

}  // namespace detail

namespace {

// One Pass 2 request, a stage per method: the request read and its Pass 1 result made a
// movie, the pipeline, the inputs staged and decoded, the warped noise, the denoising
// run, the movie saved, the answer. Each stage leaves what the next one reads in the
// members below.
class Pass2Call {
public:
    Pass2Call(VoidServer& server, const Json& req_id, const Json& params)
        : server_(server), req_id_(req_id), params_(params) {}
    Pass2Call(const Pass2Call&) = delete;
    Pass2Call& operator=(const Pass2Call&) = delete;

    void run() {
        read_request();
        stitch_exr_frames();
        check_inputs();
        load_pipeline();
        read_settings();
        open_staging();
        stage_inputs();
        decode_inputs();
        warp_noise();
        denoise_and_save();
        close_staging();
        cleanup_cuda();
        respond();
    }

private:
    // The request's paths and prompt.
    void read_request() {
        pass1_video_ = absolute_resolved(required(params_, "pass1_video_path"));
        mask_path_ = absolute_resolved(required(params_, "mask_path"));
        prompt_ = required(params_, "prompt");
        output_dir_ = absolute_resolved(required(params_, "output_dir"));
    }

    // A folder of raw-delivery frames stands for the movie stitched from them. The run
    // reads its own stitch, in a staging folder of its own: another run of the same layer
    // writes the shared movie of the output folder meanwhile. That movie is then put in
    // place whole, for whoever reads it after the run.
    void stitch_exr_frames() {
        pass1_named_ = pass1_video_;
        if (!hold_pass1_frames()) return;
        hold_output_dir();
        const fs::path shared = output_dir_ / "_pass1_for_warp.mov";
        stitch_root_.emplace(detail::PASS2_STAGING_PREFIX);
        const fs::path stitched = stitch_root_->path() / shared.filename();
        const Json fps = params_.value("fps", Json());
        const double rate = values::truthy(fps) ? values::to_float(fps) : 30.0;
        if (!_stitch_exr_to_prores_mov(copied_pass1_frames(), stitched, rate))
            throw FileNotFoundError("could not build a Pass 1 movie from " + pass1_video_.string());
        atomic_io::copy_file(stitched, shared);
        pass1_video_ = stitched;
        pass1_named_ = shared;
    }

    // FFmpeg reads a numbered sequence by its names, which a link put at a frame's name
    // since the listing would lead elsewhere: it stitches the frames linked (or copied)
    // into the run's own staging folder, each taken from the folder held by its name alone.
    fs::path copied_pass1_frames() {
        const fs::path copy = stitch_root_->path() / "pass1_frames";
        (void)held_folder::HeldFolder::make(copy);
        for (const fs::path& file : stitched_frames(*pass1_frames_))
            atomic_io::link_or_copy(file, copy / file.filename(), held_folder::Placing::private_folder);
        return copy;
    }

    // The Pass 1 folder of frames, when the request names one: held as the job handed it,
    // its own name never followed, and read from then on through that hold only. False when
    // the name is no folder (a movie, or nothing: the movie's open tells which).
    bool hold_pass1_frames() {
        const fs::path named = fs::absolute(fs::path(text_of(required(params_, "pass1_video_path"))));
        try {
            pass1_frames_held_ = held_folder::open_unlinked(named);
        } catch (const fs::filesystem_error& e) {
            const std::errc code = static_cast<std::errc>(e.code().value());
            if (code == std::errc::not_a_directory || code == std::errc::no_such_file_or_directory) return false;
            if (code == std::errc::too_many_symbolic_link_levels)
                throw ValueError("pass1_video_path is a link, which is never followed: " + named.string());
            throw;
        }
        pass1_frames_ = held_folder::descriptor_path(pass1_frames_held_.fd());
        pass1_frames_shown_ = pass1_video_;
        return true;
    }

    // The two movies the run reads, opened once (detail::InputMovie).
    void check_inputs() {
        if (stitch_root_)
            pass1_movie_.emplace("pass1_video_path", pass1_video_);
        else
            pass1_movie_.emplace("pass1_video_path", required(params_, "pass1_video_path"));
        mask_movie_.emplace("mask_path", required(params_, "mask_path"));
        hold_output_dir();
    }

    // The output folder made when missing and held for the run (detail::hold_output_dir).
    void hold_output_dir() {
        if (!output_held_.is_open()) output_held_ = detail::hold_output_dir(required(params_, "output_dir"), output_dir_);
    }

    void load_pipeline() {
        emit(stage_event(req_id_, "Loading Pass 2 pipeline (transformer + VAE)"));
        server_._ensure_pipeline(detail::pass2_params(params_));
        if (!server_._config || !server_._pipeline || !server_._vae)
            throw ec::RuntimeError("the pipeline is not loaded");
    }

    // The clip's name, the sample size and the temporal window of the run configuration.
    void read_settings() {
        video_name_ = detail::pass2_video_name(params_, pass1_named_);
        std::tie(sample_h_, sample_w_) = sample_size_of(config().data.value("sample_size", Json()));
        window_ = whole(config().video_model.value("temporal_window_size", Json()), "temporal_window_size");
    }

    void open_staging() { staging_.emplace(detail::PASS2_STAGING_PREFIX); }

    // The inputs in the layout the repository's loader reads, and the run configuration
    // pointed at them.
    void stage_inputs() {
        emit(stage_event(req_id_, "Staging inputs"));
        ec::Config& cfg = config();
        const fs::path seq_dir = staging_->path() / video_name_;
        // Below the folder made for it only: a stop that removed the staging folder
        // meanwhile must not see it made again by this thread before the process ends.
        tsy::durable::make_folder(seq_dir);
        detail::stage_movie(*pass1_movie_, seq_dir / "input_video.mp4");
        detail::stage_movie(*mask_movie_, seq_dir / "quadmask_0.mp4");
        detail::write_prompt_json(seq_dir / "prompt.json", prompt_);
        cfg.data["data_rootdir"] = staging_->path().string();
        cfg.experiment["run_seqs"] = video_name_;
        cfg.experiment["save_path"] = output_dir_.string();
        cfg.experiment["skip_if_exists"] =
            params_.contains("skip_if_exists") && values::truthy(params_["skip_if_exists"]);
    }

    // The staged clip and its quad mask, to the longest length the latent grid holds:
    // counted here and decoded as the fill reads them when the video package's reader can
    // hand frames over one at a time, else decoded whole.
    void decode_inputs() {
        ec::Config& cfg = config();
        tcr_ = whole(server_._vae->config.value("temporal_compression_ratio", Json()), "temporal_compression_ratio");
        std::int64_t video_length = whole(cfg.data.value("max_video_length", Json()), "max_video_length");
        if (video_length != 1) video_length = floor_div(video_length - 1, tcr_) * tcr_ + 1;
        const std::int64_t dilate = whole(cfg.data.value("dilate_width", Json()), "dilate_width");
        const ec::ReadFramesFn read = ec::video_package().read_frames.get();
        const ec::StreamingReader* streaming = read ? read.target<ec::StreamingReader>() : nullptr;
        if (streaming && streaming->open) {
            clip_.emplace(staging_->path() / video_name_, video_name_, streaming->open, static_cast<int>(video_length),
                          static_cast<int>(sample_h_), static_cast<int>(sample_w_), static_cast<int>(dilate));
            frames_seen_ = clip_->padded_frames();
            return;
        }
        input_ = ec::get_video_mask_input(
            video_name_,
            ec::VideoMaskInputOptions{
                .sample_size = {static_cast<int>(sample_h_), static_cast<int>(sample_w_)},
                .keep_fg_ids = {-1},
                .max_video_length = static_cast<int>(video_length),
                .temporal_window_size = static_cast<int>(window_),
                .data_rootdir = staging_->path().string(),
                .use_trimask = false,
                .use_quadmask = true,
                .dilate_width = static_cast<int>(dilate),
            });
        frames_seen_ = input_.video.size(2);
    }

    // The noise the denoising starts from, warped along the Pass 1 result's motion (or
    // taken from the cache), at the latent grid.
    void warp_noise() {
        ec::Config& cfg = config();
        const std::int64_t sp = server_._pipeline->vae_scale_factor_spatial;
        // The noise is drawn from the run's seed: an entry of another seed is other noise.
        const NoiseDraw draw{
            .seed = values::to_int(cfg.system.value("seed", Json())),
            .channels = whole(server_._vae->config.value("latent_channels", Json()), "latent_channels"),
            .device = torch::cuda::is_available() ? "cuda" : "cpu",
        };
        const std::optional<fs::path> cache_dir =
            _warped_noise_cache_dir(pass1_video_, pass1_movie_->identity(), frames_seen_, sample_h_, sample_w_, sp, draw);
        const fs::path noise_dir = cache_dir ? *cache_dir : staging_->path() / ("noise_" + video_name_);
        // Held from before the warp to the end of the fit, so that another server sharing
        // the cache neither evicts the entry nor fills it at the same time.
        std::optional<NoiseEntryLock> entry_lock;
        if (cache_dir) entry_lock.emplace(*cache_dir);
        _seed_the_run(server_._generator, cfg.system.value("seed", Json()));
        const fs::path noises_npy =
            server_._generate_warped_noise(pass1_movie_->reach(), noise_dir, req_id_, frames_seen_, sample_h_, sample_w_);
        if (cache_dir) _evict_noise_cache(*cache_dir);
        const std::int64_t latent_T = floor_div(frames_seen_ - 1, tcr_) + 1;
        const std::int64_t latent_H = floor_div(sample_h_, sp), latent_W = floor_div(sample_w_, sp);
        const std::int64_t latent_C = whole(server_._vae->config.value("latent_channels", Json()), "latent_channels");
        const torch::Device device = server_._pipeline->execution_device();
        warped_noise_ = _load_and_resize_warped_noise(
            noises_npy, {latent_T, latent_H, latent_W, latent_C}, device,
            detail::dtype_named(text_of(cfg.system.value("weight_dtype", Json("bfloat16")))));
        entry_lock.reset();
        debug("warped_noise: " + detail::shape_tuple(warped_noise_.sizes()) + " " +
                      detail::dtype_text(warped_noise_.scalar_type()) + " for " + std::to_string(frames_seen_) +
                      " frame(s)");
    }

    // A progress event per denoising step.
    ec::StepCallback step_progress() const {
        return [req_id = req_id_, total = total_steps_](ec::CogVideoXFunInpaintPipeline&, int step_i, double,
                                                        Json record) {
            const std::int64_t current = static_cast<std::int64_t>(step_i) + 1;
            Json event = Json::object();
            event["id"] = req_id;
            event["type"] = "progress";
            event["current"] = current;
            event["total"] = total;
            event["message"] = "denoise " + std::to_string(current) + "/" + std::to_string(total);
            emit(event);
            return record;
        };
    }

    // The delivery hooks, when the request asks for the raw frames; undone by
    // remove_delivery_hooks.
    void install_delivery_hooks() {
        if (!_dump_raw_enabled(params_)) return;
        ec::Config& cfg = config();
        const fs::path dump_dir = text_of(required(params_, "raw_dump_dir"));
        const int fps = cfg.data.contains("fps") ? static_cast<int>(values::to_int(cfg.data["fps"])) : 30;
        unpatch_ = _install_raw_dump_hooks(
            dump_dir, server_._pipeline, fps,
            RawDumpOptions{.stem = text_of(required(params_, "delivery_stem")),
                           .first = values::to_int(required(params_, "delivery_first")),
                           .count = values::to_int(required(params_, "delivery_count")),
                           .window = window_});
        debug("delivery hooks installed (Pass 2): " + dump_dir.string());
    }

    void remove_delivery_hooks() {
        if (!unpatch_) return;
        try {
            unpatch_();
        } catch (const std::exception& e) {
            debug(std::string("raw dump unpatch failed: ") + e.what());
        }
    }

    // The denoising run from the warped noise, without its frames.
    ec::PipelineCall pipeline_call() {
        ec::Config& cfg = config();
        return ec::PipelineCall{
            .num_frames = static_cast<int>(window_),
            .negative_prompt = cfg.video_model.value("negative_prompt", Json()),
            .height = static_cast<int>(sample_h_),
            .width = static_cast<int>(sample_w_),
            .generator = server_._generator ? std::optional<at::Generator>(*server_._generator) : std::nullopt,
            .guidance_scale = values::to_float(cfg.video_model.value("guidance_scale", Json())),
            .num_inference_steps = static_cast<int>(total_steps_),
            .strength = values::to_float(cfg.video_model.value("denoise_strength", Json())),
            .use_trimask = true,
            .zero_out_mask_region = cfg.video_model.value("zero_out_mask_region", Json()),
            .use_vae_mask = cfg.video_model.value("use_vae_mask", Json()),
            .stack_mask = cfg.video_model.value("stack_mask", Json()),
            .latents = warped_noise_,
            .callback_on_step_end = step_progress(),
        };
    }

    // The whole clip's denoising run.
    torch::Tensor denoise() {
        torch::NoGradGuard no_grad;
        ec::PipelineCall call = pipeline_call();
        call.prompt = input_.prompt;
        call.video = input_.video;
        call.mask_video = input_.mask;
        torch::Tensor videos = (*server_._pipeline)(call).videos;
        if (!pass1_frames_) return videos;
        // [1, 3, T, H, W] frames and [1, 1, T, H, W] quad levels / 255.
        videos = videos.to(torch::kCPU).to(torch::kFloat32).contiguous();
        const torch::Tensor levels = input_.mask.to(torch::kCPU).to(torch::kFloat32).contiguous();
        const std::int64_t real = std::min<std::int64_t>(videos.size(2), input_.info.value("frames", videos.size(2)));
        const int h = static_cast<int>(videos.size(3)), w = static_cast<int>(videos.size(4));
        for (std::int64_t t = 0; t < real; ++t) {
            const torch::Tensor hwc = videos[0].select(1, t).permute({1, 2, 0}).contiguous();
            const cv::Mat frame(h, w, CV_32FC3, const_cast<float*>(hwc.data_ptr<float>()));
            const torch::Tensor q = levels[0][0][t].contiguous();
            cv::Mat quad;
            cv::Mat(h, w, CV_32F, const_cast<float*>(q.data_ptr<float>())).convertTo(quad, CV_8U, 255.0);
            const cv::Mat kept = with_pass1_outside(t, frame, quad);
            videos[0].select(1, t).copy_(
                torch::from_blob(const_cast<float*>(kept.ptr<float>(0)), {h, w, 3}, torch::kFloat32).permute({2, 0, 1}));
        }
        return videos;
    }

    // Frame t of the refined clip (RGB floats) with the Pass 1 frame's own pixels wherever
    // the fill left its input: the movie the engine read went through a 10-bit video codec,
    // while the Pass 1 frames hold the plate exactly there, as Pass 1 delivered it.
    cv::Mat with_pass1_outside(std::int64_t t, const cv::Mat& filled, const cv::Mat& quad) {
        if (!pass1_frames_) return filled;
        if (!pass1_files_) pass1_files_ = stitched_frames(*pass1_frames_);
        if (t >= static_cast<std::int64_t>(pass1_files_->size())) return filled;
        const fs::path& file = (*pass1_files_)[static_cast<std::size_t>(t)];
        const fs::path shown = pass1_frames_shown_ / file.filename();
        // Opened in the folder held, its name never followed: a frame swapped for a link
        // since the listing is refused, never read from elsewhere.
        cv::Mat bgr = still_reader::read_or_empty(pass1_frames_held_.fd(), file.filename().string(), shown,
                                                  cv::IMREAD_UNCHANGED);
        if (bgr.empty() || bgr.channels() < 3) throw ValueError("cannot read the Pass 1 frame " + shown.string());
        if (bgr.size() != filled.size() || quad.size() != filled.size()) {
            // Pass 1 ran at another size: its pixels do not stand for these.
            if (t == 0)
                debug(fmt::format("the Pass 1 frame {} is {}x{}, the refined frame {}x{}: kept as refined",
                                  shown.string(), bgr.cols, bgr.rows, filled.cols, filled.rows));
            return filled;
        }
        cv::Mat pass1;
        cv::cvtColor(bgr, pass1, bgr.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB);
        pass1.convertTo(pass1, CV_32FC3);
        const cv::Mat touched = ec::blend_region(vm::hole_from_quad(quad), ec::BLEND_MARGIN_PX);
        cv::Mat out = pass1.clone();
        filled.copyTo(out, touched);
        return out;
    }

    // The next movie of the output folder's series, and the writer it goes through: the
    // module's current entry, so the delivery hooks take the call when they are in.
    ec::SaveVideosGridFn movie_writer() {
        const std::string save_name = video_name_ + "-fg=-1_pass2";
        const std::int64_t index = next_movie_index(output_held_, save_name);
        out_mp4_ = output_dir_ / fmt::format("{}-{:04d}.mp4", save_name, index);
        const ec::SaveVideosGridFn save = ec::utils_module().save_videos_grid.get();
        if (!save) throw ec::RuntimeError("the repository's utilities offer no movie writer");
        return save;
    }

    int fps() { return static_cast<int>(whole(config().data.value("fps", Json()), "fps")); }

    // The refined clip as the next movie of the output folder's series.
    void save_movie(const torch::Tensor& sample) {
        emit(stage_event(req_id_, "Saving output"));
        const ec::SaveVideosGridFn save = movie_writer();
        save(sample, out_mp4_.string(), fps());
    }

    // The denoising run over the streamed clip, each refined frame (padding included, as
    // the whole clip's movie has it) written as the fill hands it over. A writer that
    // takes only a whole batch gets the frames gathered.
    void denoise_streamed(std::chrono::steady_clock::time_point t0) {
        torch::NoGradGuard no_grad;
        const ec::SaveVideosGridFn save = movie_writer();
        const ec::StreamingVideoWriter* streaming = save.target<ec::StreamingVideoWriter>();
        std::unique_ptr<ec::FrameSink> sink;
        if (streaming && streaming->open)
            sink = streaming->open(out_mp4_.string(), fps(), static_cast<int>(sample_h_), static_cast<int>(sample_w_));
        const bool gather = !(streaming && streaming->open);
        std::vector<cv::Mat> gathered;
        ec::PipelineCall call = pipeline_call();
        call.prompt = clip_->prompt();
        call.stream = clip_->stream([&](std::int64_t t, const cv::Mat& frame) {
            cv::Mat filled = frame;
            if (t < clip_->frames()) filled = with_pass1_outside(t, frame, clip_->quad(t));
            if (sink) sink->write(filled);
            if (gather) gathered.push_back(filled.clone());
        });
        (*server_._pipeline)(call);
        elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        emit(stage_event(req_id_, "Saving output"));
        if (sink) sink->finish();
        if (!gather) return;
        torch::Tensor sample = torch::empty(
            {1, 3, static_cast<std::int64_t>(gathered.size()), sample_h_, sample_w_}, torch::kFloat32);
        for (std::size_t t = 0; t < gathered.size(); ++t) {
            const cv::Mat& f = gathered[t];
            sample[0].select(1, static_cast<std::int64_t>(t))
                .copy_(torch::from_blob(const_cast<float*>(f.ptr<float>(0)), {f.rows, f.cols, 3}, torch::kFloat32)
                           .permute({2, 0, 1}));
        }
        gathered.clear();
        save(sample, out_mp4_.string(), fps());
    }

    // Announces the run, then denoises and saves with the delivery hooks in (taken out
    // again however it ends).
    void denoise_and_save() {
        total_steps_ = whole(config().video_model.value("num_inference_steps", Json()), "num_inference_steps");
        Json start = Json::object();
        start["id"] = req_id_;
        start["type"] = "progress";
        start["current"] = 0;
        start["total"] = total_steps_;
        start["message"] = "Starting Pass 2 predict: " + video_name_;
        emit(start);
        emit(stage_event(req_id_, "Encoding latent (VAE)"));
        _seed_the_run(server_._generator, config().system.value("seed", Json()));
        const auto t0 = std::chrono::steady_clock::now();
        install_delivery_hooks();
        try {
            const detail::WorkEvents work(*server_._pipeline, req_id_);
            if (clip_) {
                denoise_streamed(t0);
            } else {
                const torch::Tensor sample = denoise();
                elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                save_movie(sample);
            }
        } catch (...) {
            remove_delivery_hooks();
            throw;
        }
        remove_delivery_hooks();
        // Answered only from the folder the run wrote: one moved aside meanwhile is refused.
        detail::check_output_dir(output_held_, output_dir_);
        if (fs::exists(out_mp4_)) outputs_.push_back(out_mp4_.string());
    }

    // The clip, the noise and the staging folder let go before the answer.
    void close_staging() {
        input_ = ec::VideoMaskInput{};
        clip_.reset();
        warped_noise_ = torch::Tensor();
        staging_->remove();
        staging_.reset();
        if (stitch_root_) {
            stitch_root_->remove();
            stitch_root_.reset();
        }
    }

    void respond() {
        Json data = Json::object();
        data["video_name"] = video_name_;
        data["elapsed_sec"] = values::round_to(elapsed_, 2);
        data["outputs"] = outputs_;
        data["pass"] = "pass2";
        server_._respond(req_id_, true, data);
    }

    ec::Config& config() { return *server_._config; }

    VoidServer& server_;
    const Json& req_id_;
    const Json& params_;
    // The request.
    fs::path pass1_video_;   // the movie the run reads
    fs::path pass1_named_;   // the path the sequence is named after
    held_folder::HeldFolder pass1_frames_held_;  // the Pass 1 frames, when a folder of them was given
    std::optional<fs::path> pass1_frames_;       // ... and the path that reaches the folder held
    fs::path pass1_frames_shown_;                // ... and its path as the request named it
    std::optional<std::vector<fs::path>> pass1_files_;  // ... listed in their order, once needed
    std::optional<detail::StagingRoot> stitch_root_;
    fs::path mask_path_;
    std::optional<detail::InputMovie> pass1_movie_;  // the movie the run reads, opened once
    std::optional<detail::InputMovie> mask_movie_;
    Json prompt_;
    fs::path output_dir_;
    held_folder::HeldFolder output_held_;
    // The run configuration's settings.
    std::string video_name_;
    std::int64_t sample_h_ = 0;
    std::int64_t sample_w_ = 0;
    std::int64_t window_ = 0;
    // The staged and decoded inputs.
    std::optional<detail::StagingRoot> staging_;
    std::int64_t tcr_ = 0;
    ec::VideoMaskInput input_;
    std::optional<ec::StagedClip> clip_;  // the streamed road's clip, in place of input_
    std::int64_t frames_seen_ = 0;
    torch::Tensor warped_noise_;
    // The run and its results.
    std::int64_t total_steps_ = 0;
    std::function<void()> unpatch_;
    double elapsed_ = 0.0;
    fs::path out_mp4_;
    Json outputs_ = Json::array();
};

}  // namespace

void VoidServer::handle_predict_pass2(const Json& req_id, const Json& params) { Pass2Call(*this, req_id, params).run(); }

}  // namespace tsy::erasehost
