#pragma once
// The cpu engine's warped-noise package: Gaussian noise carried from frame to frame along
// the optical flow of a movie, so that a denoising run that starts from it keeps the
// motion of that movie. The flow model stands in for RAFT-large: DIS optical flow whose
// settings are the network's named tensors, which a weights file must fill.
//
// The package's module-level names that callers replace for a while are slots: its
// progress-bar class, its flow-model class, and its utility module's image scatter-add,
// which the warp looks up at every use.
//
// Everything here runs on the server's one request thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "backend/base/core/callback_slot.h"
#include "engines/erase_cpu/transformer.h"
#include "engines/erase_cpu/video_package.h"

namespace tsy::erase_cpu::noise_warp {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The flow network

// The names, in order, of the tensors that configure the network's DIS flow; each is a
// scalar (shape []).
const std::vector<std::string>& raft_large_tensor_names();
// The settings the published weights hold, as the setup step writes them.
std::map<std::string, torch::Tensor> raft_large_default_state();

// A state dictionary read from a weights file.
using StateDict = std::map<std::string, torch::Tensor>;

// The RAFT-large stand-in: DIS optical flow configured by named scalar tensors. Built
// without weights its tensors are unset, and it refuses to compute until a state
// dictionary filled them.
class RaftLarge : public torch::nn::Module {
public:
    RaftLarge();
    // Every entry must match a tensor of the network by name and shape, and every tensor
    // must be given: otherwise RuntimeError "Error(s) in loading state_dict for RAFT: ..."
    // listing the missing, unexpected and mis-shaped keys, and nothing is changed.
    void load_state_dict(const StateDict& state);
    bool loaded() const { return loaded_; }
    // The forward flow from `from` to `to` (8-bit grey, one size): from(p) ~ to(p + flow(p)),
    // CV_32FC2 in pixels.
    cv::Mat flow(const cv::Mat& from_grey, const cv::Mat& to_grey) const;

private:
    std::map<std::string, torch::Tensor> settings_;
    bool loaded_ = false;
};

struct RaftLargeOptions {
    // Only none is offered: the published weights would be downloaded, and nothing is
    // downloaded here.
    std::optional<std::string> weights{};
    bool progress = true;
};
// The network builder.
std::shared_ptr<RaftLarge> raft_large(const RaftLargeOptions& options = {});

// The tensor library's file loader with weights only: the file must hold a dictionary of
// named tensors (plain containers of tensors), placed on the CPU. Anything else is refused
// with an UnpicklingError naming the file; an unreadable file is the loader's error.
TSY_DECLARE_ERROR(UnpicklingError, Error)
StateDict load_weights_only(const fs::path& file);
// The writer of such a file, in the tensor library's archive format (a temporary name in
// the target's folder, then renamed).
void save_state_dict(const StateDict& state, const fs::path& file);

// ---------------------------------------------------------------------------------------
// The flow-model class

// An instance of the package's flow model: the preprocessing of two RGB frames and the flow
// between them come from the class; what a constructor leaves in these three fields is all
// they use.
class RaftOpticalFlow {
public:
    virtual ~RaftOpticalFlow() = default;
    std::string version;
    std::optional<torch::Device> device;
    std::shared_ptr<RaftLarge> model;

    // Forward flow between two 8-bit RGB frames of one size, in pixels of that size.
    cv::Mat compute(const cv::Mat& from_rgb, const cv::Mat& to_rgb) const;
};

// A flow-model class: its name, the class it derives from (none for the package's own)
// and its constructor, which the package calls with arguments of its own choosing.
struct FlowModelClass {
    using Constructor =
        std::function<std::shared_ptr<RaftOpticalFlow>(std::optional<torch::Device> device, const std::string& version)>;
    std::string name;
    std::shared_ptr<const FlowModelClass> base;
    Constructor construct;
};
using FlowModelClassPtr = std::shared_ptr<const FlowModelClass>;

// The package's own class: as published it downloads its weights, which this engine never
// does, so constructing it fails with a text saying so.
FlowModelClassPtr own_raft_optical_flow_class();

// The package's `raft` part, holding the class it constructs under `RaftOpticalFlow`.
struct RaftModule {
    CallbackSlot<FlowModelClassPtr> RaftOpticalFlow;
};
RaftModule& raft_module();

// ---------------------------------------------------------------------------------------
// The progress bar

// A loop's progress display, made over the sequence the loop walks; it hands out the
// sequence's items one by one and none at the end.
class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual std::optional<std::int64_t> next() = 0;
    virtual void update(std::int64_t n = 1) { (void)n; }
    virtual void close() {}
};
// The class: made with the loop's sequence.
using ProgressBarClass = std::function<std::unique_ptr<ProgressBar>(const std::vector<std::int64_t>& iterable)>;

// The package's top level: its progress-bar class (its own writes nothing) and the models
// it has built, one per flow-model class.
struct PackageModule {
    CallbackSlot<ProgressBarClass> progress_bar;
    std::map<FlowModelClassPtr, std::shared_ptr<RaftOpticalFlow>> models;
};
PackageModule& package_module();

// ---------------------------------------------------------------------------------------
// The utility module

// (image [C, H, W], dx [H, W], dy [H, W]) -> [C, H, W] of the image's type: every pixel
// of the image added in at its place moved by (dx, dy), rounded; what leaves the frame is
// dropped.
using ScatterAddImageFn = std::function<torch::Tensor(const torch::Tensor&, const torch::Tensor&, const torch::Tensor&)>;

struct UtilityModule {
    CallbackSlot<ScatterAddImageFn> torch_scatter_add_image;
};
UtilityModule& utility_module();

// The package's own scatter-add. A boolean image adds as "or". Like the tensor library's
// deterministic scatter-add it has no boolean kernel: in deterministic mode a boolean
// image is refused.
torch::Tensor own_torch_scatter_add_image(const torch::Tensor& image, const torch::Tensor& dx, const torch::Tensor& dy);

// The frames of a movie at its own size, 8-bit RGB, in order.
std::vector<cv::Mat> load_video(const std::string& path);
// The same frames one at a time, decoded as they are asked for.
std::unique_ptr<FrameSource> open_video(const std::string& path);
// Each frame scaled (keeping its aspect) so that a height x width window just fits inside.
std::vector<cv::Mat> resize_images_to_hold(const std::vector<cv::Mat>& frames, int height, int width);
cv::Mat resize_image_to_hold(const cv::Mat& frame, int height, int width);
// Each frame cut to height x width; `origin` "center" or "top left".
std::vector<cv::Mat> crop_images(const std::vector<cv::Mat>& frames, int height, int width,
                                 const std::string& origin = "center");
cv::Mat crop_image(const cv::Mat& frame, int height, int width, const std::string& origin = "center");
// Frames of one size and type as one array [frames, rows, columns, channels].
torch::Tensor as_numpy_array(const std::vector<cv::Mat>& frames);
// The other way: an 8-bit array [frames, rows, columns, channels] as frames.
std::vector<cv::Mat> as_frames(const torch::Tensor& array);

// ---------------------------------------------------------------------------------------
// The warp

struct NoiseFromVideoOptions {
    bool remove_background = false;
    bool visualize = false;
    bool save_files = false;
    int noise_channels = 16;
    std::string output_folder{};
    double resize_frames = 0.5;  // frames scaled by this before the flow
    double resize_flow = 8.0;    // the flow enlarged by this for warping
    int downscale_factor = 32;   // the warped grid reduced by this
    torch::Device device = torch::kCPU;
};

struct NoiseFromVideoResult {
    // [frames, rows, columns, noise channels], 16-bit floats, unit variance per element.
    torch::Tensor numpy_noises;
};

// Noise for every frame of `video` (8-bit [frames, rows, columns, 3], RGB): fresh unit
// Gaussian noise on the first frame, then carried along the flow of each frame pair (the
// flow model of the `RaftOpticalFlow` slot, built once per class), with fresh noise where
// nothing landed. The frame-pair loop runs through the progress-bar slot. Rows and columns
// of the answer are the frame's times resize_frames * resize_flow / downscale_factor.
// Draws from the tensor library's global generator.
NoiseFromVideoResult get_noise_from_video(const torch::Tensor& video, const NoiseFromVideoOptions& options);

// A clip handed to the warp a frame at a time: `read` is asked for frames 0 to frames - 1
// in that order, once each, and answers 8-bit RGB frames of height x width. The warp
// holds two of them at its flow size, never the clip.
struct FrameStream {
    std::int64_t frames = 0;
    int height = 0;
    int width = 0;
    std::function<cv::Mat(std::int64_t i)> read;
};
// get_noise_from_video over a streamed clip: the same noise, draw for draw, as for the
// clip's frames stacked into one array.
NoiseFromVideoResult get_noise_from_frames(const FrameStream& video, const NoiseFromVideoOptions& options);

}  // namespace tsy::erase_cpu::noise_warp
