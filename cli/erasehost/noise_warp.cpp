#include "cli/erasehost/noise_warp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <map>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/npy.h"
#include "cli/erasehost/seeding.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;

// ---------------------------------------------------------------------------------------
// The flow-model class

nw::FlowModelClassPtr _raft_from(const nw::FlowModelClassPtr& base, const std::optional<fs::path>& weights) {
    static std::map<std::pair<nw::FlowModelClassPtr, std::string>, nw::FlowModelClassPtr> memo;
    const std::pair<nw::FlowModelClassPtr, std::string> key{base, weights ? weights->string() : std::string()};
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    std::error_code ec;
    if (!weights || !fs::is_regular_file(*weights, ec))
        throw ec::RuntimeError("RAFT-large weights not found at " +
                               (weights ? weights->string() : std::string("(no --raft-weights given)")));
    const fs::path file = *weights;
    auto cls = std::make_shared<const nw::FlowModelClass>(nw::FlowModelClass{
        .name = "_RaftFromModels",
        .base = base,
        .construct = [file](std::optional<torch::Device> device,
                            const std::string& version) -> std::shared_ptr<nw::RaftOpticalFlow> {
            if (version != "large") throw ValueError("only RAFT-large is installed, asked " + values::repr(version));
            std::shared_ptr<nw::RaftLarge> network = nw::raft_large({.weights = std::nullopt, .progress = false});
            network->load_state_dict(nw::load_weights_only(file));
            auto made = std::make_shared<detail::RaftFromModels>();
            made->version = "large";
            made->device = device;
            if (device) network->to(*device);
            network->eval();
            made->model = network;
            return made;
        },
    });
    memo.emplace(key, cls);
    return cls;
}

// ---------------------------------------------------------------------------------------
// The progress relay

namespace detail {

ProgressRelay::ProgressRelay(Json req_id, const std::vector<std::int64_t>& iterable)
    : _total(static_cast<std::int64_t>(iterable.size())), req_id_(std::move(req_id)), items_(iterable) {}

std::optional<std::int64_t> ProgressRelay::next() {
    if (_iter >= items_.size()) return std::nullopt;
    const std::int64_t item = items_[_iter++];
    ++_i;
    Json event = Json::object();
    event["id"] = req_id_;
    event["type"] = "progress";
    event["current"] = _i;
    event["total"] = _total;
    event["message"] = "Noise warp: RAFT flow " + std::to_string(_i) + "/" + std::to_string(_total);
    emit(event);
    return item;
}

void ProgressRelay::update(std::int64_t) {}
void ProgressRelay::close() {}

nw::ProgressBarClass progress_relay_class(const Json& req_id) {
    return [req_id](const std::vector<std::int64_t>& iterable) -> std::unique_ptr<nw::ProgressBar> {
        return std::make_unique<ProgressRelay>(req_id, iterable);
    };
}

std::string dtype_text(torch::Dtype dtype) {
    switch (dtype) {
        case torch::kBFloat16: return "torch.bfloat16";
        case torch::kHalf: return "torch.float16";
        case torch::kFloat32: return "torch.float32";
        case torch::kFloat64: return "torch.float64";
        default: return std::string("torch.") + c10::toString(dtype);
    }
}

std::string shape_tuple(c10::IntArrayRef sizes) {
    std::string s = "(";
    for (std::size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
    if (sizes.size() == 1) s += ",";
    return s + ")";
}

torch::Dtype dtype_named(const std::string& raw) {
    std::string name = raw.rfind("torch.", 0) == 0 ? raw.substr(6) : raw;
    if (name == "bfloat16") return torch::kBFloat16;
    if (name == "float16" || name == "half") return torch::kHalf;
    if (name == "float32" || name == "float") return torch::kFloat32;
    throw ValueError("weight_dtype " + values::repr(raw) + " names no element type (bfloat16, float16, float32)");
}

std::vector<std::int64_t> frame_pick(std::int64_t n, std::int64_t t) {
    if (n < 1 || t < 1) throw ValueError("frame pick needs frames to pick from and to");
    if (t == 1) return {0};
    const double step = double(n - 1) / double(t - 1);
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < t; ++i) out.push_back(static_cast<std::int64_t>(double(i) * step));
    out.back() = n - 1;
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The warp

namespace {

Json stage(const Json& req_id, const std::string& message) {
    Json event = Json::object();
    event["id"] = req_id;
    event["type"] = "stage";
    event["message"] = message;
    return event;
}

// The noise written straight from the tensor's memory, as 16- or 32-bit floats.
void save_noise(const fs::path& file, const torch::Tensor& noise) {
    torch::Tensor t = noise.to(torch::kCPU);
    if (t.scalar_type() != torch::kHalf && t.scalar_type() != torch::kFloat32) t = t.to(torch::kFloat32);
    t = t.contiguous();
    npy::write(file, t.scalar_type() == torch::kHalf ? "<f2" : "<f4",
               std::vector<std::int64_t>(t.sizes().begin(), t.sizes().end()),
               std::string_view(static_cast<const char*>(t.data_ptr()), static_cast<std::size_t>(t.nbytes())));
}

// The array's elements as a tensor over its own bytes, valid while `a` lives.
torch::Tensor view_of(const npy::Array& a) {
    const torch::Dtype type = a.descr == "<f2" ? torch::kHalf : torch::kFloat32;
    return torch::from_blob(const_cast<char*>(a.data.data()), a.shape, type);
}

// The Pass 1 frames as the warp asks for them, in order: brought to `count` frames as
// temporal_padding brings the stacked clip there (cut at the end, or filled by mirroring
// back from it), each scaled to hold height x width and cut about its centre. The movie's
// length is counted first, so the padding's order of frames is known before any is
// decoded: a frame is decoded when first asked for and kept only while a later position
// of the mirror still asks for it again, which for a clip padded by a few frames is a
// few frames.
class PaddedFrames {
public:
    // The movie is counted, opened, and its first frame decoded and brought to size here,
    // so that a movie that cannot be read, or a size it cannot be brought to, fails before
    // the warp.
    PaddedFrames(const fs::path& movie, std::int64_t count, int height, int width)
        : count_(count), height_(height), width_(width) {
        const std::int64_t length = ec::count_frames(
            [](const fs::path& m, const ec::VideoReadRequest& r) { return ec::open_ffmpeg_frames(m, r); }, movie,
            static_cast<int>(std::min<std::int64_t>(count, INT_MAX)));
        const torch::Tensor order = ec::temporal_padding(
            torch::arange(length, torch::kLong),
            ec::TemporalPaddingOptions{.min_length = count_, .max_length = count_, .dim = 0});
        order_.assign(order.data_ptr<std::int64_t>(), order.data_ptr<std::int64_t>() + order.numel());
        last_use_.assign(static_cast<std::size_t>(length), -1);
        for (std::size_t p = 0; p < order_.size(); ++p)
            last_use_[static_cast<std::size_t>(order_[p])] = static_cast<std::int64_t>(p);
        source_ = nw::open_video(movie.string());
        movie_ = movie;
        decode_through(0);
    }

    cv::Mat read(std::int64_t i) {
        if (i < 0 || i >= count_)
            throw ec::RuntimeError("the noise warp asked for frame " + std::to_string(i) + " of " +
                                   std::to_string(count_));
        const std::int64_t j = order_[static_cast<std::size_t>(i)];
        decode_through(j);
        const auto it = held_.find(j);
        if (it == held_.end())
            throw ec::RuntimeError("the noise warp's padded clip no longer holds frame " + std::to_string(j));
        const cv::Mat frame = it->second;
        if (last_use_[static_cast<std::size_t>(j)] <= i) held_.erase(it);
        return frame;
    }

private:
    // Decodes the movie's frames up to frame j, each brought to size.
    void decode_through(std::int64_t j) {
        while (decoded_ <= j) {
            cv::Mat decoded;
            if (!source_ || !source_->next(decoded))
                throw EngineError(movie_.string() + " ended before its frame " + std::to_string(decoded_) +
                                  ", which counting it reached");
            const cv::Mat sized = nw::resize_image_to_hold(decoded, height_, width_);
            held_[decoded_++] = nw::crop_image(sized, height_, width_, "center");
            if (decoded_ == static_cast<std::int64_t>(last_use_.size())) source_.reset();
        }
    }

    fs::path movie_;
    std::unique_ptr<ec::FrameSource> source_;
    std::int64_t count_;
    int height_;
    int width_;
    std::int64_t decoded_ = 0;
    std::map<std::int64_t, cv::Mat> held_;
    std::vector<std::int64_t> order_;     // the movie's frame at each position of the padded clip
    std::vector<std::int64_t> last_use_;  // the last position that asks for each of the movie's frames
};

}  // namespace

fs::path VoidServer::_generate_warped_noise(const fs::path& pass1_video_path, const fs::path& out_dir,
                                            const Json& req_id, std::int64_t num_frames, std::int64_t height,
                                            std::int64_t width) {
    tsy::durable::make_folders(out_dir);
    const fs::path noise_path = out_dir / "noises.npy";
    if (fs::exists(noise_path)) {
        debug("warped noise cached at " + noise_path.string());
        // The folder's time is what eviction reads as the entry's last use.
        ::utimensat(AT_FDCWD, out_dir.c_str(), nullptr, 0);
        return noise_path;
    }
    if (!_pipeline || !_vae) throw ec::RuntimeError("the noise warp needs a loaded pipeline");

    emit(stage(req_id, "Noise warp: loading Pass 1 frames"));
    std::optional<PaddedFrames> frames;
    frames.emplace(pass1_video_path, num_frames, static_cast<int>(height), static_cast<int>(width));

    const double frame_factor = WARP_FRAME;
    const int flow_factor = WARP_FLOW;
    const int latent = _pipeline->vae_scale_factor_spatial;

    nw::PackageModule& package = nw::package_module();
    nw::RaftModule& raft = nw::raft_module();
    const nw::ProgressBarClass own_bar = package.progress_bar.get();
    package.progress_bar = detail::progress_relay_class(req_id);
    std::optional<nw::FlowModelClassPtr> own_flow;
    using Scope = std::unique_ptr<RepeatableNoiseWarp<nw::ScatterAddImageFn>>;
    std::vector<Scope> modes;
    // Put back in the order they went in; the scopes close last.
    auto restore = [&] {
        package.progress_bar = own_bar;
        if (own_flow) raft.RaftOpticalFlow = *own_flow;
        while (!modes.empty()) modes.pop_back();
    };
    nw::NoiseFromVideoResult result;
    try {
        own_flow = raft.RaftOpticalFlow.get();
        raft.RaftOpticalFlow = _raft_from(*own_flow, raft_weights);
        if (_repeatable_noise_wanted()) modes.push_back(_repeatable_noise_warp(nw::utility_module().torch_scatter_add_image));
        emit(stage(req_id, "Noise warp: running optical-flow RAFT"));
        const int channels = static_cast<int>(values::to_int(_vae->config.value("latent_channels", Json())));
        const std::string folder = out_dir.string();
        const int downscale = static_cast<int>(std::lround(frame_factor * flow_factor)) * latent;
        const torch::Device device = torch::cuda::is_available() ? torch::Device(torch::kCUDA) : torch::Device(torch::kCPU);
        const nw::FrameStream video{.frames = num_frames,
                                    .height = static_cast<int>(height),
                                    .width = static_cast<int>(width),
                                    .read = [&frames](std::int64_t i) { return frames->read(i); }};
        result = nw::get_noise_from_frames(video, nw::NoiseFromVideoOptions{
                                                     .remove_background = false,
                                                     .visualize = false,
                                                     .save_files = false,
                                                     .noise_channels = channels,
                                                     .output_folder = folder,
                                                     .resize_frames = frame_factor,
                                                     .resize_flow = double(flow_factor),
                                                     .downscale_factor = downscale,
                                                     .device = device,
                                                 });
    } catch (...) {
        restore();
        throw;
    }
    restore();
    frames.reset();

    // A temporary name, then the rename: any noises.npy present is a finished warp, so a
    // save cut short must never leave one.
    save_noise(noise_path, result.numpy_noises);
    debug("saved warped noise -> " + noise_path.string() + " shape=" + detail::shape_tuple(result.numpy_noises.sizes()));
    if (!fs::exists(noise_path))
        throw ec::RuntimeError("Noise warp succeeded but " + noise_path.string() + " was not produced");
    return noise_path;
}

// ---------------------------------------------------------------------------------------
// The fit to the latent grid

torch::Tensor _load_and_resize_warped_noise(const fs::path& noise_path, const std::vector<std::int64_t>& target_shape,
                                            torch::Device device, torch::Dtype dtype) {
    if (target_shape.size() != 4)
        throw ValueError("the latent grid must be four sizes (frames, height, width, channels), not " +
                         std::to_string(target_shape.size()));
    const std::int64_t lt = target_shape[0], lh = target_shape[1], lw = target_shape[2], lc = target_shape[3];
    // Read over the file's bytes and widened to 32-bit floats only once the frames are
    // picked: the stored noise has a frame for every frame of the clip, the fit only one
    // per latent frame.
    const npy::Array stored = npy::read(noise_path);
    torch::Tensor arr = view_of(stored);
    if (arr.dim() == 4 && arr.size(1) == lc) arr = arr.permute({0, 2, 3, 1});
    if (arr.dim() != 4)
        throw ValueError("the warped noise in " + noise_path.string() + " has " + std::to_string(arr.dim()) +
                         " axes, not four");
    if (arr.sizes() != c10::IntArrayRef({lt, lh, lw, lc})) {
        if (arr.size(0) != lt) arr = arr.index_select(0, torch::tensor(detail::frame_pick(arr.size(0), lt), torch::kLong));
        arr = arr.to(torch::kFloat32).contiguous();
        const std::int64_t c = arr.size(3), h = arr.size(1), w = arr.size(2);
        torch::Tensor fitted = torch::empty({lt, lh, lw, c}, torch::kFloat32);
        for (std::int64_t t = 0; t < lt; ++t) {
            for (std::int64_t ch = 0; ch < c; ++ch) {
                const torch::Tensor plane = arr[t].select(2, ch).contiguous();
                cv::Mat in(static_cast<int>(h), static_cast<int>(w), CV_32F, const_cast<float*>(plane.data_ptr<float>()));
                cv::Mat out;
                if (h == lh && w == lw) out = in.clone();
                else cv::resize(in, out, cv::Size(static_cast<int>(lw), static_cast<int>(lh)), 0, 0, cv::INTER_LINEAR);
                fitted[t].select(2, ch).copy_(torch::from_blob(out.data, {lh, lw}, torch::kFloat32));
            }
        }
        arr = fitted;
    } else {
        arr = arr.clone();  // the answer must not lean on the file's bytes
    }
    return arr.permute({0, 3, 1, 2}).to(torch::kFloat32).contiguous().unsqueeze(0).to(device, dtype);
}

}  // namespace tsy::erasehost
