#pragma once
// The segmentation model package as the segmentation server calls it: builders, the
// image model with its backbone and text entry point, the processor, the tracker model
// class and the checkpoint road. This build has no model weights: the CPU engine behind
// these classes computes with classical image processing (cpu_vision.h), and its
// checkpoint carries the engine's own parameters (colour vocabulary, detector, head and
// tracker settings) as named tensors.
//
// Hook points for the server's fast build:
//  - ShellBuildMode: while it lives on a thread, every parameter an engine module
//    registers on that thread becomes a `meta` shell (shape, type and requires_grad, no
//    storage), and every load_state_dict on that thread assigns the file's tensors as the
//    parameters whatever `assign` it was given; shells are not made during a load.
//  - ZeroInitMode: while it lives on a thread, the eight engine initialisers (init::) zero
//    the tensor on that thread instead of drawing random values.
//  - Sam3VideoTrackingMultiplexDemo::HoldStill: while one lives, `to` on any tracker model
//    does nothing, on every thread.
//  - model_builder::build_sam3_multiplex_video_model is a replaceable slot (ReplaceSlot).
// Values handed out are CPU tensors.
#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/nn/module.h>
#include <torch/types.h>

#include "engines/segmentation/cpu_vision.h"
#include "engines/segmentation/sam3_video_state.h"

namespace tsy::segmentation {

namespace fs = std::filesystem;

// ---- per-thread build modes ----------------------------------------------------------

struct ShellState {
    bool active = false;
    bool empty = true;  // false while a load of this thread runs
};
// This thread's shell state.
ShellState& shell_state();

class ShellBuildMode {
public:
    ShellBuildMode();
    ~ShellBuildMode();
    ShellBuildMode(const ShellBuildMode&) = delete;
    ShellBuildMode& operator=(const ShellBuildMode&) = delete;

private:
    ShellState saved_;
};

bool zero_init_active();
class ZeroInitMode {
public:
    ZeroInitMode();
    ~ZeroInitMode();
    ZeroInitMode(const ZeroInitMode&) = delete;
    ZeroInitMode& operator=(const ZeroInitMode&) = delete;

private:
    bool saved_;
};

// The eight weight initialisers the engine's modules use; zero fill under ZeroInitMode.
namespace init {
torch::Tensor trunc_normal_(torch::Tensor t, double mean = 0.0, double std = 1.0, double a = -2.0, double b = 2.0);
torch::Tensor normal_(torch::Tensor t, double mean = 0.0, double std = 1.0);
torch::Tensor uniform_(torch::Tensor t, double low = 0.0, double high = 1.0);
torch::Tensor kaiming_uniform_(torch::Tensor t, double a = 0.0);
torch::Tensor kaiming_normal_(torch::Tensor t, double a = 0.0);
torch::Tensor xavier_uniform_(torch::Tensor t, double gain = 1.0);
torch::Tensor xavier_normal_(torch::Tensor t, double gain = 1.0);
torch::Tensor orthogonal_(torch::Tensor t, double gain = 1.0);
}  // namespace init

// ---- modules and state dicts -----------------------------------------------------------

// Named tensors in a fixed order: a checkpoint, or a part of one.
using StateDict = std::vector<std::pair<std::string, torch::Tensor>>;

// The base of every engine module: registration that honours the shell mode, and direct
// writes into the parameter and buffer tables (no registration) for loads and fills.
class EngineModule : public torch::nn::Module {
public:
    using torch::nn::Module::Module;

    torch::Tensor& register_engine_parameter(const std::string& name, torch::Tensor tensor,
                                             bool requires_grad = false);
    // The parameter registered under `name` (the table's current tensor).
    const torch::Tensor& param(const std::string& name) const;
    // Writes the table entry: `tensor` becomes the parameter, keeping its requires_grad.
    void put_parameter(const std::string& name, torch::Tensor tensor);
    void put_buffer(const std::string& name, torch::Tensor tensor);
    bool has_own_parameter(const std::string& name) const;
    bool has_own_buffer(const std::string& name) const;

    // Tensors computed from the parameters and kept outside them; refilled on demand, so
    // a caller may empty it at any time (a device move leaves it alone). A load empties
    // it.
    std::map<std::string, torch::Tensor> cache;
};

struct LoadReport {
    std::vector<std::string> missing_keys;
    std::vector<std::string> unexpected_keys;
};

// Loads named tensors into a module tree (dotted names). Strict: a missing or unexpected
// key fails with a runtime error naming it. `assign`: the tensors become the parameters
// and buffers themselves (no copy); otherwise they are copied into the existing storage.
// On a thread in shell mode the load always assigns.
LoadReport load_state_dict(torch::nn::Module& module, const StateDict& state, bool strict = true,
                           bool assign = false);

// A lenient builder load (strict false) names the keys the file lacks in one log line
// under `part`; those keep what construction gave them (shells in a shell build).
void report_missing(const std::string& part, const LoadReport& report);

// The entries of `state` under "prefix.", with the prefix removed.
StateDict sub_dict(const StateDict& state, const std::string& prefix);

// A checkpoint file: a pickle of a name-to-tensor dictionary.
StateDict read_checkpoint(const fs::path& path);
void write_checkpoint(const fs::path& path, const StateDict& state);
// Every parameter of the CPU engine, as the setup program writes it.
StateDict default_checkpoint();

// A float setting held as a one-element parameter.
double setting(const torch::Tensor& t);

// ---- the image model ----------------------------------------------------------------------

// The colour words' HSV ranges (11 x 8, see cpu::ColourRange) and region rules.
class ColourVocabulary : public EngineModule {
public:
    ColourVocabulary();
    const torch::Tensor& colour_table() const { return param("colour_table"); }
    const torch::Tensor& min_area_fraction() const { return param("min_area_fraction"); }
    const torch::Tensor& working_side() const { return param("working_side"); }
};

// Text side: phrases become word flags over the vocabulary.
class CpuTextBackbone : public EngineModule {
public:
    CpuTextBackbone();
    // One row per text: "language_features" (float flags, one column per colour word,
    // then "person", then "face") and "language_mask" (true for texts with a known word).
    std::map<std::string, torch::Tensor> forward_text(const std::vector<std::string>& texts,
                                                      const torch::Device& device = torch::kCPU) const;
    std::shared_ptr<ColourVocabulary> vocabulary;
};

// People and face detectors and the GrabCut refinement of their boxes.
class CpuObjectDetector : public EngineModule {
public:
    CpuObjectDetector();
    // Settings by name: hog_win_stride, hog_scale, hog_group_threshold, face_min_neighbors,
    // face_min_size, refine_iterations, narrowing_share.
    double value(const std::string& name) const;
};

class CpuImageModel : public EngineModule {
public:
    CpuImageModel();
    cpu::TextSettings text_settings() const;
    torch::Device device() const;
    // A child module by name (the interactive head hangs here), or null.
    std::shared_ptr<torch::nn::Module> attribute(const std::string& name) const;

    std::shared_ptr<CpuTextBackbone> backbone;
    std::shared_ptr<CpuObjectDetector> objects;
};

// A child of the image model that wants to see every image the processor encodes (the
// interactive head, when armed).
class EncoderTap {
public:
    virtual ~EncoderTap() = default;
    virtual void on_encode(const cv::Mat& rgb) = 0;
};

// ---- the tracker model class ------------------------------------------------------------

class Sam3VideoTrackingMultiplexDemo : public EngineModule {
public:
    Sam3VideoTrackingMultiplexDemo();

    void to(torch::Device device, torch::Dtype dtype, bool non_blocking = false) override;
    void to(torch::Dtype dtype, bool non_blocking = false) override;
    void to(torch::Device device, bool non_blocking = false) override;

    // While one lives, `to` on every tracker model leaves it where it is.
    class HoldStill {
    public:
        HoldStill();
        ~HoldStill();
        HoldStill(const HoldStill&) = delete;
        HoldStill& operator=(const HoldStill&) = delete;
    };
    static bool held_still();

    int64_t image_size = 1008;
    int64_t backbone_stride = 14;
    bool use_stateless_refinement = true;
    // Settings by name: flow_scale, band_px, num_maskmem, max_obj_ptrs_in_encoder.
    double value(const std::string& name) const;
    int64_t num_maskmem() const { return static_cast<int64_t>(value("num_maskmem")); }
    int64_t max_obj_ptrs_in_encoder() const { return static_cast<int64_t>(value("max_obj_ptrs_in_encoder")); }

    // The tracker proper on one object's state (defined with the video model).
    int64_t _get_obj_num(const TrackerState& state) const;
    int64_t _obj_idx_to_id(const TrackerState& state, int64_t obj_idx) const;
    // The same on a session state that holds its objects' outputs itself (its obj_ids).
    int64_t _get_obj_num(const InferenceState& state) const;
    int64_t _obj_idx_to_id(const InferenceState& state, int64_t obj_idx) const;
    // (the masks as given, the masks' logits at video size: objects x 1 x H x W).
    std::pair<torch::Tensor, torch::Tensor> _get_orig_video_res_output(const TrackerState& state,
                                                                       const torch::Tensor& masks) const;
    struct SingleFrameInference {
        FrameOutput current_out;
        torch::Tensor pred_masks;  // the high-resolution logits
    };
    // One frame of the object from the memory in `output_dict` (the frame's features must
    // be prepared in the owning session's feature cache, or are read from its frames).
    // With run_mem_encoder false the output keeps no heavy fields. Prompts on the frame
    // are not applied here: prompted frames are answered from their stored outputs.
    SingleFrameInference _run_single_frame_inference(TrackerState& inference_state, const OutputDict& output_dict,
                                                     int64_t frame_idx, int64_t batch_size, bool is_init_cond_frame,
                                                     bool reverse, bool run_mem_encoder) const;
};

// ---- builders -----------------------------------------------------------------------------

struct ImageModelOptions {
    std::optional<fs::path> checkpoint_path{};
    // Weights from a model hub are refused: nothing is ever fetched.
    bool load_from_HF = false;
    std::optional<std::string> device{};  // "cpu" when absent
    bool eval_mode = true;
    // False: keys the file lacks are no error (the caller judges what stayed unfilled).
    bool strict = true;
};

struct MultiplexOptions {
    std::optional<fs::path> checkpoint_path{};
    bool load_from_HF = false;
    std::optional<std::string> device{};
    bool strict = true;  // as ImageModelOptions::strict
};

// A process-wide replaceable operation; a ReplaceSlot guard puts the previous one back.
template <class Fn>
class Slot {
public:
    explicit Slot(std::function<Fn> fn) : fn_(std::move(fn)) {}
    std::function<Fn> get() const {
        std::lock_guard guard(lock_);
        return fn_;
    }
    std::function<Fn> exchange(std::function<Fn> fn) {
        std::lock_guard guard(lock_);
        std::swap(fn, fn_);
        return fn;
    }
    template <class... A>
    auto operator()(A&&... args) const {
        return get()(std::forward<A>(args)...);
    }

private:
    mutable std::mutex lock_;
    std::function<Fn> fn_;
};

template <class Fn>
class ReplaceSlot {
public:
    ReplaceSlot(Slot<Fn>& slot, std::function<Fn> fn) : slot_(slot), saved_(slot.exchange(std::move(fn))) {}
    ~ReplaceSlot() { slot_.exchange(std::move(saved_)); }
    ReplaceSlot(const ReplaceSlot&) = delete;
    ReplaceSlot& operator=(const ReplaceSlot&) = delete;
    const std::function<Fn>& previous() const { return saved_; }

private:
    Slot<Fn>& slot_;
    std::function<Fn> saved_;
};

namespace model_builder {
std::shared_ptr<CpuImageModel> build_sam3_image_model(const ImageModelOptions& options);

using MultiplexBuilder = std::shared_ptr<Sam3VideoTrackingMultiplexDemo>(const MultiplexOptions&);
// The tracker half's builder, looked up at call time by the predictor's builder.
Slot<MultiplexBuilder>& build_sam3_multiplex_video_model();
// The engine's own tracker-half builder (what the slot holds by default).
std::shared_ptr<Sam3VideoTrackingMultiplexDemo> plain_multiplex_builder(const MultiplexOptions& options);
}  // namespace model_builder

// ---- the processor ------------------------------------------------------------------------

struct PromptOutput {
    torch::Tensor masks;   // N x 1 x H x W float in [0, 1]
    torch::Tensor scores;  // N float, descending
    torch::Tensor boxes;   // N x 4 float, x0 y0 x1 y1 in pixels
};

// The encoding of one image. "image" in backbone_out holds the RGB pixels (H x W x 3,
// uint8); text features merged in by a caller sit beside it. `entries` holds what callers
// keep with the state (the interactive head's features, for instance).
struct ImageState {
    std::map<std::string, torch::Tensor> backbone_out;
    int64_t original_width = 0;
    int64_t original_height = 0;
    std::optional<std::string> prompt{};
    std::optional<PromptOutput> output{};
    std::map<std::string, std::any> entries;
};

class Sam3Processor {
public:
    explicit Sam3Processor(std::shared_ptr<CpuImageModel> model, double confidence_threshold = 0.5);

    // Encodes an RGB image (CV_8UC3). An armed interactive head on the model captures it.
    std::shared_ptr<ImageState> set_image(const cv::Mat& rgb);
    // Runs the phrase on the state, records it there and returns the detections whose
    // score reaches confidence_threshold (the rest are dropped before their full-size masks
    // are made).
    PromptOutput set_text_prompt(ImageState& state, const std::string& prompt);
    void reset_all_prompts(ImageState& state);
    torch::Device device() const;

    std::shared_ptr<CpuImageModel> model;
    double confidence_threshold;
};

// A 2-D tensor (any type) as a CV_32F or CV_8U matrix and back; CPU copies.
cv::Mat mat_from_tensor(const torch::Tensor& t);
torch::Tensor tensor_from_mat(const cv::Mat& m);

}  // namespace tsy::segmentation
