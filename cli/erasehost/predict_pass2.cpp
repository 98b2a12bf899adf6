// The Pass 2 request: a Pass 1 result (a movie, or a folder of raw-delivery EXR frames
// stitched into one) refined by the Pass 2 transformer, whose denoising starts from noise
// warped along the Pass 1 result's motion; the noise comes from the warped-noise cache
// when the same Pass 1 movie was warped before.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <torch/torch.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/noise_cache.h"
#include "cli/erasehost/noise_warp.h"
#include "cli/erasehost/prores_stitch.h"
#include "cli/erasehost/raw_delivery.h"
#include "cli/erasehost/seeding.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/staging.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;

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
std::int64_t next_movie_index(const fs::path& folder, const std::string& save_name) {
    const std::string pattern = save_name + "-*.mp4";
    std::int64_t highest = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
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

void VoidServer::handle_predict_pass2(const Json& req_id, const Json& params) {
    fs::path pass1_video = absolute_resolved(required(params, "pass1_video_path"));
    const fs::path mask_path = absolute_resolved(required(params, "mask_path"));
    const Json prompt = required(params, "prompt");
    const fs::path output_dir = absolute_resolved(required(params, "output_dir"));

    if (fs::is_directory(pass1_video)) {
        fs::create_directories(output_dir);
        const fs::path stitched = output_dir / "_pass1_for_warp.mov";
        const Json fps = params.value("fps", Json());
        const double rate = values::truthy(fps) ? values::to_float(fps) : 30.0;
        if (!_stitch_exr_to_prores_mov(pass1_video, stitched, rate))
            throw FileNotFoundError("could not build a Pass 1 movie from " + pass1_video.string());
        pass1_video = stitched;
    }
    if (!fs::is_regular_file(pass1_video)) throw FileNotFoundError("pass1_video_path not found: " + pass1_video.string());
    if (!fs::is_regular_file(mask_path)) throw FileNotFoundError("mask_path not found: " + mask_path.string());
    fs::create_directories(output_dir);

    emit(stage_event(req_id, "Loading Pass 2 pipeline (transformer + VAE)"));
    _ensure_pipeline(detail::pass2_params(params));
    if (!_config || !_pipeline || !_vae) throw ec::RuntimeError("the pipeline is not loaded");
    ec::Config& cfg = *_config;

    const std::string video_name = detail::pass2_video_name(params, pass1_video);
    const auto [sh, sw] = sample_size_of(cfg.data.value("sample_size", Json()));
    const std::int64_t tws = whole(cfg.video_model.value("temporal_window_size", Json()), "temporal_window_size");

    Json outputs = Json::array();
    double elapsed = 0.0;
    {
        detail::StagingRoot tmp_root("tessaly_void_pass2_");
        emit(stage_event(req_id, "Staging inputs"));
        const fs::path seq_dir = tmp_root.path() / video_name;
        fs::create_directories(seq_dir);
        detail::copy_keeping_times(pass1_video, seq_dir / "input_video.mp4");
        detail::copy_keeping_times(mask_path, seq_dir / "quadmask_0.mp4");
        detail::write_prompt_json(seq_dir / "prompt.json", prompt);
        cfg.data["data_rootdir"] = tmp_root.path().string();
        cfg.experiment["run_seqs"] = video_name;
        cfg.experiment["save_path"] = output_dir.string();
        cfg.experiment["skip_if_exists"] = params.contains("skip_if_exists") && values::truthy(params["skip_if_exists"]);

        const std::int64_t tcr = whole(_vae->config.value("temporal_compression_ratio", Json()), "temporal_compression_ratio");
        std::int64_t video_length = whole(cfg.data.value("max_video_length", Json()), "max_video_length");
        if (video_length != 1) video_length = floor_div(video_length - 1, tcr) * tcr + 1;
        const ec::VideoMaskInput input = ec::get_video_mask_input(
            video_name, ec::VideoMaskInputOptions{
                            .sample_size = {static_cast<int>(sh), static_cast<int>(sw)},
                            .keep_fg_ids = {-1},
                            .max_video_length = static_cast<int>(video_length),
                            .temporal_window_size = static_cast<int>(tws),
                            .data_rootdir = tmp_root.path().string(),
                            .use_trimask = false,
                            .use_quadmask = true,
                            .dilate_width = static_cast<int>(whole(cfg.data.value("dilate_width", Json()), "dilate_width")),
                        });
        const std::int64_t frames_seen = input.video.size(2);

        const std::int64_t sp = _pipeline->vae_scale_factor_spatial;
        const std::optional<fs::path> cache_dir = _warped_noise_cache_dir(pass1_video, frames_seen, sh, sw, sp);
        const fs::path noise_dir = cache_dir ? *cache_dir : tmp_root.path() / ("noise_" + video_name);
        // Held from before the warp to the end of the fit, so that another server sharing
        // the cache neither evicts the entry nor fills it at the same time.
        std::optional<NoiseEntryLock> entry_lock;
        if (cache_dir) entry_lock.emplace(*cache_dir);
        _seed_the_run(_generator, cfg.system.value("seed", Json()));
        const fs::path noises_npy = _generate_warped_noise(pass1_video, noise_dir, req_id, frames_seen, sh, sw);
        if (cache_dir) _evict_noise_cache(*cache_dir);
        const std::int64_t latent_T = floor_div(frames_seen - 1, tcr) + 1;
        const std::int64_t latent_H = floor_div(sh, sp), latent_W = floor_div(sw, sp);
        const std::int64_t latent_C = whole(_vae->config.value("latent_channels", Json()), "latent_channels");
        const torch::Device device = _pipeline->execution_device();
        const torch::Tensor warped_noise = _load_and_resize_warped_noise(
            noises_npy, {latent_T, latent_H, latent_W, latent_C}, device,
            detail::dtype_named(text_of(cfg.system.value("weight_dtype", Json("bfloat16")))));
        entry_lock.reset();
        debug("warped_noise: " + detail::shape_tuple(warped_noise.sizes()) + " " +
              detail::dtype_text(warped_noise.scalar_type()) + " for " + std::to_string(frames_seen) + " frame(s)");

        // The denoising run.
        const std::int64_t total_steps = whole(cfg.video_model.value("num_inference_steps", Json()), "num_inference_steps");
        Json start = Json::object();
        start["id"] = req_id;
        start["type"] = "progress";
        start["current"] = 0;
        start["total"] = total_steps;
        start["message"] = "Starting Pass 2 predict: " + video_name;
        emit(start);
        emit(stage_event(req_id, "Encoding latent (VAE)"));
        _seed_the_run(_generator, cfg.system.value("seed", Json()));
        const auto t0 = std::chrono::steady_clock::now();
        auto _denoise_cb = [&req_id, total_steps](ec::CogVideoXFunInpaintPipeline&, int step_i, double, Json record) {
            const std::int64_t current = static_cast<std::int64_t>(step_i) + 1;
            Json event = Json::object();
            event["id"] = req_id;
            event["type"] = "progress";
            event["current"] = current;
            event["total"] = total_steps;
            event["message"] = "denoise " + std::to_string(current) + "/" + std::to_string(total_steps);
            emit(event);
            return record;
        };

        std::function<void()> unpatch;
        if (_dump_raw_enabled(params)) {
            const fs::path dump_dir = text_of(required(params, "raw_dump_dir"));
            const int fps = cfg.data.contains("fps") ? static_cast<int>(values::to_int(cfg.data["fps"])) : 30;
            unpatch = _install_raw_dump_hooks(dump_dir, _pipeline, fps,
                                              RawDumpOptions{.stem = text_of(required(params, "delivery_stem")),
                                                             .first = values::to_int(required(params, "delivery_first")),
                                                             .count = values::to_int(required(params, "delivery_count"))});
            debug("delivery hooks installed (Pass 2): " + dump_dir.string());
        }
        auto restore = [&] {
            if (!unpatch) return;
            try {
                unpatch();
            } catch (const std::exception& e) {
                debug(std::string("raw dump unpatch failed: ") + e.what());
            }
        };
        fs::path out_mp4;
        try {
            torch::Tensor sample;
            {
                torch::NoGradGuard no_grad;
                ec::PipelineCall call{
                    .prompt = input.prompt,
                    .num_frames = static_cast<int>(tws),
                    .negative_prompt = cfg.video_model.value("negative_prompt", Json()),
                    .height = static_cast<int>(sh),
                    .width = static_cast<int>(sw),
                    .generator = _generator ? std::optional<at::Generator>(*_generator) : std::nullopt,
                    .guidance_scale = values::to_float(cfg.video_model.value("guidance_scale", Json())),
                    .num_inference_steps = static_cast<int>(total_steps),
                    .video = input.video,
                    .mask_video = input.mask,
                    .strength = values::to_float(cfg.video_model.value("denoise_strength", Json())),
                    .use_trimask = true,
                    .zero_out_mask_region = cfg.video_model.value("zero_out_mask_region", Json()),
                    .use_vae_mask = cfg.video_model.value("use_vae_mask", Json()),
                    .stack_mask = cfg.video_model.value("stack_mask", Json()),
                    .latents = warped_noise,
                    .callback_on_step_end = _denoise_cb,
                };
                sample = (*_pipeline)(call).videos;
            }
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            emit(stage_event(req_id, "Saving output"));
            const std::string save_name = video_name + "-fg=-1_pass2";
            const std::int64_t index = next_movie_index(output_dir, save_name);
            out_mp4 = output_dir / fmt::format("{}-{:04d}.mp4", save_name, index);
            // Through the module's current entry, so the delivery hooks take the call when
            // they are in.
            const ec::SaveVideosGridFn save = ec::utils_module().save_videos_grid.get();
            if (!save) throw ec::RuntimeError("the repository's utilities offer no movie writer");
            save(sample, out_mp4.string(), static_cast<int>(whole(cfg.data.value("fps", Json()), "fps")));
        } catch (...) {
            restore();
            throw;
        }
        restore();
        if (fs::exists(out_mp4)) outputs.push_back(out_mp4.string());
        tmp_root.remove();
    }
    cleanup_cuda();
    Json data = Json::object();
    data["video_name"] = video_name;
    data["elapsed_sec"] = values::round_to(elapsed, 2);
    data["outputs"] = outputs;
    data["pass"] = "pass2";
    _respond(req_id, true, data);
}

}  // namespace tsy::erasehost
