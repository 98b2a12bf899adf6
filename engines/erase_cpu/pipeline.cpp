/*
 * Runs one inpainting call from its checks to its result, and builds the pipeline that serves such
 * calls. A clip arrives either as whole tensors or as a stream of frames; both are adapted to the
 * same reader and writer callbacks, through which fill_stream pulls frames and holes and hands
 * filled frames back. The prompt is encoded and steps are reported to the callback, but the pixels
 * come from the fill, set up by the transformer's tunables. A call needs a transformer and, unless
 * encode_prompt was replaced, a text encoder, which load_pipeline may leave empty.
 */
#include "engines/erase_cpu/pipeline.h"

#include <chrono>
#include <cstring>
#include <cmath>
#include <fstream>
#include <sstream>

#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/safetensors.h"

namespace tsy::erase_cpu {
namespace {

// A dither this small breaks up banding in a flat fill without being visible.
constexpr float DITHER_AMPLITUDE = 0.5f / 255.0f;

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("engines.erase_cpu");
    return logger;
}

Json read_json_file(const fs::path& file) { return read_model_json(file, "VAE configuration"); }

std::string sizes_text(c10::IntArrayRef sizes) {
    std::string s = "[";
    for (std::size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
    return s + "]";
}

// The step number at the start of the marker file, counted from 1. No marker, or one that does not
// begin with an integer, means no injected failure.
std::optional<int> oom_step(const fs::path& model_folder) {
    const fs::path marker = model_folder / std::string(OOM_MARKER);
    std::ifstream in(marker);
    if (!in) return std::nullopt;
    int step = 0;
    if (!(in >> step)) return std::nullopt;
    return step;
}

// Frame t of a [1, 3, T, H, W] float video as an RGB image.
cv::Mat frame_of(const torch::Tensor& video, std::int64_t t) {
    // video[0] drops the batch axis, so frames lie on axis 1 of [3, T, H, W]. The permuted view
    // has strides that cv::Mat cannot follow, hence contiguous().
    torch::Tensor hwc = video[0].select(1, t).permute({1, 2, 0}).to(torch::kFloat32).contiguous();
    // The Mat only borrows the tensor's memory, which goes with hwc at the return; the clone gives
    // the caller pixels of its own.
    return cv::Mat(static_cast<int>(hwc.size(0)), static_cast<int>(hwc.size(1)), CV_32FC3, hwc.data_ptr<float>())
        .clone();
}

// The hole of frame t of a [1, 1, T, H, W] quad-mask video (levels / 255).
cv::Mat hole_of(const torch::Tensor& mask, std::int64_t t) {
    // Rounded before the cast because a level divided by 255 and multiplied back can land just
    // below itself: 127 could come out as 126.99999, which a bare cast would cut to 126, a
    // different quad level.
    const torch::Tensor hw =
        (mask[0][0][t].to(torch::kFloat32) * 255.0f).round().clamp(0, 255).to(torch::kUInt8).contiguous();
    const cv::Mat grey(static_cast<int>(hw.size(0)), static_cast<int>(hw.size(1)), CV_8UC1,
                       const_cast<std::uint8_t*>(hw.data_ptr<std::uint8_t>()));
    return void_mask_utils::hole_from_quad(grey);
}

// Writes an RGB image into frame t of a [1, 3, T, H, W] float video.
void put_frame(torch::Tensor& video, std::int64_t t, const cv::Mat& frame) {
    // from_blob assumes rows packed without gaps, so a Mat that is a window into a larger one is
    // copied first.
    const cv::Mat f = frame.isContinuous() ? frame : frame.clone();
    const torch::Tensor hwc = torch::from_blob(const_cast<float*>(f.ptr<float>(0)), {f.rows, f.cols, 3}, torch::kFloat32);
    // select gives a view, so copy_ writes straight into the storage of `video`.
    video[0].select(1, t).copy_(hwc.permute({2, 0, 1}));
}

// Low-frequency fields, one per frame: from the latents when given (their first channel),
// else from the generator. Only the coarse grid is held; a frame's field is made when asked.
class DitherFields {
public:
    DitherFields(const PipelineCall& call, std::int64_t frames, int height, int width) : height_(height), width_(width) {
        if (call.latents) {
            // Latents are [1, latent T, C, h, w]: select(2, 0) takes the first channel and [0]
            // drops the batch, leaving one coarse plane per latent frame.
            coarse_ = call.latents->to(torch::kFloat32).select(2, 0)[0].contiguous();
        } else {
            // One plane for the first frame and one more for every four after it: 85 frames give
            // 84 / 4 + 1 = 22 planes.
            const std::int64_t lt = (frames - 1) / 4 + 1;
            // A generator is a handle to shared state, so drawing here advances the caller's own.
            // Without one, the fixed seed 0 gives the same fields on every call of the same size.
            at::Generator gen = call.generator ? *call.generator : at::detail::createCPUGenerator(0);
            coarse_ = torch::randn({lt, std::max(1, height / 8), std::max(1, width / 8)}, gen, torch::kFloat32);
        }
    }

    cv::Mat operator()(std::int64_t t) const {
        // Planes drawn here always reach the last frame (frame 84 uses plane 21 of 22). The clamp
        // matters for latents of a coarser temporal ratio: at ratio 8, 85 frames bring 11 planes,
        // and frames from 44 on all use plane 10. tanh bounds the values to -1..1, so the field
        // never exceeds DITHER_AMPLITUDE.
        torch::Tensor plane = coarse_[std::min<std::int64_t>(t / 4, coarse_.size(0) - 1)].tanh().contiguous();
        // Borrows the memory of `plane`, which must stay alive until the resize has read it.
        cv::Mat small(static_cast<int>(plane.size(0)), static_cast<int>(plane.size(1)), CV_32F, plane.data_ptr<float>());
        cv::Mat full;
        cv::resize(small, full, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
        return full * DITHER_AMPLITUDE;
    }

private:
    torch::Tensor coarse_;  // [latent T, h, w]
    int height_;
    int width_;
};

}  // namespace

// An empty array gives an empty list; null, numbers and objects are refused like any other value
// that is not text.
std::vector<std::string> prompt_list(const Json& prompt) {
    if (prompt.is_string()) return {prompt.get<std::string>()};
    if (prompt.is_array()) {
        std::vector<std::string> out;
        for (const Json& p : prompt) {
            if (!p.is_string()) throw TypeError("a prompt list holds texts only");
            out.push_back(p.get<std::string>());
        }
        return out;
    }
    throw TypeError("a prompt is a text or a list of texts");
}

CogVideoXFunInpaintPipeline::CogVideoXFunInpaintPipeline() {
    // The default operation holds this object's address, so a copied or moved pipeline would
    // encode through the old object; the class forbids copying for that reason to hold.
    encode_prompt = [this](const EncodePromptArgs& args) { return own_encode_prompt(args); };
}

torch::Tensor CogVideoXFunInpaintPipeline::own_encode_prompt(const EncodePromptArgs& args) {
    if (!text_encoder) throw RuntimeError("the pipeline's text-encoder slot is empty");
    const std::vector<std::string> prompts = prompt_list(args.prompt);
    torch::Tensor emb = text_encoder->encode(prompts, args.max_sequence_length);
    // Copies of one prompt stay next to each other: prompts a and b with two videos each give a,
    // a, b, b.
    if (args.num_videos_per_prompt > 1) emb = emb.repeat_interleave(args.num_videos_per_prompt, 0);
    emb = emb.to(args.device ? *args.device : execution_device());
    if (args.dtype) emb = emb.to(*args.dtype);
    return emb;
}

torch::Device CogVideoXFunInpaintPipeline::execution_device() const {
    return transformer ? transformer->device() : torch::Device(torch::kCPU);
}

PipelineOutput CogVideoXFunInpaintPipeline::operator()(const PipelineCall& call) {
    if (!transformer) throw RuntimeError("the pipeline has no transformer");
    const torch::Tensor& video = call.video;
    const torch::Tensor& mask = call.mask_video;
    std::int64_t frames = 0;
    // With a stream set, video and mask_video are not looked at; the frame size then comes from
    // the call alone, so it must be positive.
    if (call.stream) {
        if (call.stream->frames <= 0 || !call.stream->read || !call.stream->write)
            throw ValueError("a streamed clip needs frames, a reader and a writer");
        if (call.height <= 0 || call.width <= 0) throw ValueError("a streamed clip needs the call's height and width");
        frames = call.stream->frames;
    } else {
        if (!video.defined() || video.dim() != 5 || video.size(0) != 1 || video.size(1) != 3)
            throw ValueError("the video must be laid out [1, 3, frames, height, width]");
        if (!mask.defined() || mask.dim() != 5 || mask.size(0) != 1 || mask.size(1) != 1 ||
            mask.size(2) != video.size(2) || mask.size(3) != video.size(3) || mask.size(4) != video.size(4))
            throw ValueError("the mask video must be laid out [1, 1, frames, height, width] like the video");
        if (video.size(3) != call.height || video.size(4) != call.width)
            throw ValueError("the video is " + std::to_string(video.size(4)) + "x" + std::to_string(video.size(3)) +
                             " but the call asks for " + std::to_string(call.width) + "x" +
                             std::to_string(call.height));
        frames = video.size(2);
    }
    if (call.latents) {
        const int tcr = vae ? vae->config.value("temporal_compression_ratio", 4) : 4;
        const int channels = vae ? vae->config.value("latent_channels", 16) : 16;
        // For 85 frames of 384x672 with the default settings this is [1, 22, 16, 48, 84].
        const std::vector<std::int64_t> want = {1, (frames - 1) / tcr + 1, channels,
                                                call.height / vae_scale_factor_spatial,
                                                call.width / vae_scale_factor_spatial};
        if (call.latents->sizes() != c10::IntArrayRef(want))
            throw ValueError("latents of shape " + sizes_text(call.latents->sizes()) +
                             " do not fit the video's latent grid " + sizes_text(want));
        log().info("cpu engine: the starting latents are used only as a coherent dither inside the hole");
    }
    // The embedding is dropped, but the call still goes through the replaceable slot, so a
    // replacement is run, and an empty text encoder under the default one fails here before any
    // frame is read.
    encode_prompt(EncodePromptArgs{.prompt = call.prompt, .device = execution_device()});
    log().info("cpu engine: prompt encoded; the embedding does not steer the fill, which comes from "
               "the frames that show the background");

    // Read anew on each call, so adding or removing the marker takes effect without reloading the
    // pipeline.
    const std::optional<int> fail_at = oom_step(model_folder);
    const auto t0 = std::chrono::steady_clock::now();
    const DitherFields dither(call, frames, call.height, call.width);
    const int steps = std::max(0, call.num_inference_steps);
    Json record = Json::object();
    FillOptions options{
        .steps = steps,
        .on_step =
            [&](int i, int total) {
                // The marker counts from 1 and i from 0: a marker of 3 throws at i = 2, before
                // that step's callback runs.
                if (fail_at && i + 1 == *fail_at)
                    throw EngineError("CUDA out of memory. Tried to allocate 2.00 GiB (cpu engine: injected at "
                                      "denoise step " + std::to_string(i + 1) + ")");
                if (call.callback_on_step_end) {
                    // Falls evenly from 1000: with 50 steps, step 0 reports 1000 and step 49
                    // reports 20.
                    const double timestep = 1000.0 * (1.0 - static_cast<double>(i) / std::max(1, total));
                    // What the callback returns becomes the record handed to it at the next step;
                    // the first step gets an empty object.
                    record = call.callback_on_step_end(*this, i, timestep, record);
                }
            },
        .on_work = on_work,
        .window_frames = call.num_frames,
    };
    // The clip goes through the fill a frame at a time, window by window; only a batch
    // answer holds it whole.
    torch::Tensor out;
    // These callbacks refer to locals of this call, so the stream must not be used after it
    // returns.
    FillStream stream{
        .frames = static_cast<int>(frames),
        .dither = [&](int t) { return dither(t); },
        .size = cv::Size(call.width, call.height),
    };
    if (call.stream) {
        stream.read = [&call, size = cv::Size(call.width, call.height)](int t, cv::Mat& frame, cv::Mat& hole) {
            cv::Mat quad;
            call.stream->read(t, frame, quad);
            // The caller's reader is checked on every frame, since a wrong size or type would
            // otherwise only show up inside the fill.
            if ((frame.type() != CV_32FC3 && frame.type() != CV_8UC3) || frame.size() != size ||
                quad.type() != CV_8UC1 || quad.size() != size)
                throw ValueError(fmt::format("streamed frame {} ({}x{}, type {}) or its mask ({}x{}, type {}) is not "
                                             "the call's {}x{} float or 8-bit RGB and 8-bit grey",
                                             t, frame.cols, frame.rows, frame.type(), quad.cols, quad.rows,
                                             quad.type(), call.width, call.height));
            hole = void_mask_utils::hole_from_quad(quad);
        };
        stream.write = [&](int t, const cv::Mat& filled) { call.stream->write(t, filled); };
        // Left empty when the caller offers no reread, so that the fill can tell whether frames
        // may be asked for again.
        if (call.stream->reread) stream.reread = [&call](int t, cv::Mat& frame) { call.stream->reread(t, frame); };
    } else {
        // The memory starts uninitialised; each frame gets its pixels only when the fill writes
        // it.
        out = torch::empty({1, 3, frames, video.size(3), video.size(4)}, torch::kFloat32);
        stream.read = [&](int t, cv::Mat& frame, cv::Mat& hole) {
            frame = frame_of(video, t);
            hole = hole_of(mask, t);
        };
        stream.write = [&](int t, const cv::Mat& filled) { put_frame(out, t, filled); };
    }
    FillReport report;
    fill_stream(stream, transformer->tunables(), options, &report);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log().info("cpu engine: filled %lld hole pixels in %lld frames (%lld carried from other frames, %lld "
               "inpainted) in %.0f ms",
               report.hole_px, static_cast<long long>(frames), report.carried_px, report.inpainted_px, ms);
    // For a streamed call `out` was never allocated, so the answer holds an undefined tensor.
    return PipelineOutput{out};
}

LoadedPipeline load_pipeline(const Config& config) {
    import_module(MODULE_PREDICT);
    import_module(MODULE_PIPELINE);
    const std::string model_name = config.video_model.value("model_name", std::string());
    const std::string weight_path = config.video_model.value("transformer_path", std::string());
    if (model_name.empty()) throw ValueError("video_model.model_name names no base model folder");
    const fs::path base = model_name;
    const Json kwargs{{"low_cpu_mem_usage", true},
                      {"torch_dtype", config.system.value("weight_dtype", std::string("bfloat16"))},
                      {"use_vae_mask", config.video_model.value("use_vae_mask", false)},
                      {"stack_mask", config.video_model.value("stack_mask", false)}};
    std::shared_ptr<CogVideoXTransformer> transformer =
        CogVideoXTransformer::from_pretrained(base, std::string(TRANSFORMER_SUBFOLDER), kwargs);
    if (!transformer) throw RuntimeError("the transformer class built nothing");
    if (!weight_path.empty()) {
        // Not strict: keys that do not match are counted in the log instead of failing the load,
        // so those counts are the sign of a weight file that does not fit.
        const auto result = transformer->load_state_dict(load_safetensors(weight_path), /*strict=*/false);
        log().info("cpu engine: pass weights %s loaded, %zu missing and %zu unexpected key(s)",
                   fs::path(weight_path).filename().string(), result.missing.size(), result.unexpected.size());
    }

    // May be null. The pipeline is still returned, and the default prompt encoding throws until
    // the slot is filled.
    std::shared_ptr<T5EncoderModel> encoder = T5EncoderModel::from_pretrained(
        Json::array({base.string()}),
        Json{{"subfolder", std::string(TEXT_ENCODER_SUBFOLDER)},
             {"torch_dtype", config.system.value("weight_dtype", std::string("bfloat16"))}});

    auto vae = std::make_shared<AutoencoderKLCogVideoX>();
    vae->config = read_json_file(base / std::string(VAE_SUBFOLDER) / "config.json");

    auto pipeline = std::make_shared<CogVideoXFunInpaintPipeline>();
    pipeline->transformer = transformer;
    pipeline->vae = vae;
    pipeline->text_encoder = encoder;
    pipeline->model_folder = base;

    const std::int64_t seed = config.system.value("seed", std::int64_t{42});
    // The cast wraps a negative seed instead of refusing it: -1 becomes the largest 64-bit value.
    at::Generator generator = at::detail::createCPUGenerator(static_cast<std::uint64_t>(seed));
    log().info("cpu engine: pipeline loaded from %s (text encoder %s)", base.string(),
               encoder ? "loaded" : "held back");
    // The VAE here is the same object as the pipeline's, so a setting changed through one is seen
    // through the other.
    return LoadedPipeline{pipeline, vae, generator};
}

}  // namespace tsy::erase_cpu
