#pragma once
// The cpu engine's inpainting pipeline and its loader. The pipeline is called the way the
// object-removal server calls a video inpainting pipeline (prompt, video, quad mask,
// steps, optional starting latents, a step callback) and answers a video batch laid out
// video, channel, frame, height, width; its work is the fill of fill.h.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "backend/base/core/json.h"
#include "engines/erase_cpu/config.h"
#include "engines/erase_cpu/text_encoder.h"
#include "engines/erase_cpu/transformer.h"

namespace tsy::erase_cpu {

namespace fs = std::filesystem;

// The VAE's settings that callers read and set; the cpu engine fills in pixel space.
class AutoencoderKLCogVideoX {
public:
    Json config = Json::object();  // temporal_compression_ratio, latent_channels, ...
    int num_latent_frames_batch_size = 2;
    void enable_tiling() { tiling_ = true; }
    bool tiling_enabled() const { return tiling_; }

private:
    bool tiling_ = false;
};

struct EncodePromptArgs {
    Json prompt;  // a text or a list of texts
    int num_videos_per_prompt = 1;
    int max_sequence_length = 226;
    std::optional<torch::Device> device{};
    std::optional<torch::Dtype> dtype{};
};

class CogVideoXFunInpaintPipeline;

// After each step: the pipeline, the 0-based step index, the step's timestep and the
// record of callback values; the pipeline goes on with the record the callback returns.
using StepCallback = std::function<Json(CogVideoXFunInpaintPipeline&, int, double, Json)>;

// A clip handed to the pipeline a frame at a time instead of as `video` and `mask_video`,
// so that neither it nor its result is ever held whole.
struct ClipStream {
    std::int64_t frames = 0;
    // Frame t, asked for in rising order and once: RGB float 0..1 (CV_32FC3) or 8-bit RGB
    // (CV_8UC3, 255 for 1), and its quad mask (CV_8UC1 levels), both of the call's height
    // and width. An 8-bit frame is held by the fill without a copy of its own, unless the
    // stream reads frames back: then the fill keeps a copy of the part near its hole.
    std::function<void(std::int64_t t, cv::Mat& rgb, cv::Mat& quad)> read;
    // The filled frame t (RGB float), in rising order and once.
    std::function<void(std::int64_t t, const cv::Mat& rgb)> write;
    // Optional: frame t again, as `read` gave it, for a frame read already; from any thread.
    std::function<void(std::int64_t t, cv::Mat& rgb)> reread{};
};

struct PipelineCall {
    Json prompt;
    // The model's temporal window: the cpu engine fills the clip in windows of this many
    // frames, neighbouring windows cross-faded over their shared frames (0 or a count not
    // below the clip's fills it in one window).
    int num_frames = 0;
    Json negative_prompt = nullptr;
    int height = 0;
    int width = 0;
    std::optional<at::Generator> generator{};
    double guidance_scale = 1.0;
    int num_inference_steps = 50;
    torch::Tensor video;       // [1, 3, T, H, W] in 0..1
    torch::Tensor mask_video;  // [1, 1, T, H, W], quad-mask levels / 255
    double strength = 1.0;
    bool use_trimask = true;
    Json zero_out_mask_region = false;
    Json use_vae_mask = false;
    Json stack_mask = false;
    std::optional<torch::Tensor> latents{};  // [1, latent T, latent C, H / 8, W / 8]
    StepCallback callback_on_step_end{};
    // When set, the clip comes from here and the answer's batch stays empty.
    std::optional<ClipStream> stream{};
};

struct PipelineOutput {
    torch::Tensor videos;  // [1, 3, T, H, W] float32
};

class CogVideoXFunInpaintPipeline {
public:
    CogVideoXFunInpaintPipeline();
    CogVideoXFunInpaintPipeline(const CogVideoXFunInpaintPipeline&) = delete;
    CogVideoXFunInpaintPipeline& operator=(const CogVideoXFunInpaintPipeline&) = delete;

    std::shared_ptr<CogVideoXTransformer> transformer;
    std::shared_ptr<AutoencoderKLCogVideoX> vae;
    std::shared_ptr<T5EncoderModel> text_encoder;  // the text-encoder slot; may be empty
    int vae_scale_factor_spatial = 8;
    fs::path model_folder;

    // Told of each call's progress through the fill's work, as FillOptions::on_work tells
    // it (work done, whole work), on the calling thread; empty: nobody listens. A server
    // sets it for the span of one request.
    std::function<void(long long done, long long total)> on_work;

    // The prompt-encoding operation of this object; replaceable on this object alone.
    std::function<torch::Tensor(const EncodePromptArgs&)> encode_prompt;
    // The pipeline's own: the encoder in the text-encoder slot (RuntimeError when empty).
    torch::Tensor own_encode_prompt(const EncodePromptArgs& args);

    torch::Device execution_device() const;

    PipelineOutput operator()(const PipelineCall& call);
};

struct LoadedPipeline {
    std::shared_ptr<CogVideoXFunInpaintPipeline> pipeline;
    std::shared_ptr<AutoencoderKLCogVideoX> vae;
    at::Generator generator;
};

// Builds the pipeline the configuration describes: the transformer through the class's
// building entry (base model folder, "transformer" subfolder), the pass's weight file
// (video_model.transformer_path) loaded onto it, the text encoder asked of its class's
// pretrained loader (an empty answer is accepted), the VAE from its config, and a
// generator seeded with system.seed. Needs the repository's prediction script.
LoadedPipeline load_pipeline(const Config& config);

// The prompts of a prompt value: a text, or a list of texts (TypeError otherwise).
std::vector<std::string> prompt_list(const Json& prompt);

}  // namespace tsy::erase_cpu
