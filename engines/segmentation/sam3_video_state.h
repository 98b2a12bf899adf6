#pragma once
// The state a video session keeps: frames, per-object tracker states with their output
// maps, the per-frame result cache and the frame hooks. Plain records; the video model
// (sam3_video.h) works on them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <torch/types.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "engines/segmentation/cpu_tracking.h"

namespace tsy::segmentation {

namespace fs = std::filesystem;

// The memory a tracked frame needs is no longer in the state.
class CacheMissError : public KeyError {
public:
    using KeyError::KeyError;
    const char* type_name() const noexcept override { return "CacheMissError"; }
};

inline constexpr const char* FAULTS_FILE = "cpu_engine_faults.json";

// ---- frames -------------------------------------------------------------------------------

// The frames of a session, read when asked for.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual int64_t num_frames() const = 0;
    // The frame as 8-bit RGB.
    virtual cv::Mat frame(int64_t index) = 0;
};

// The image files of a folder (PNG, JPEG, TIFF, BMP, EXR), in natural order.
std::shared_ptr<FrameSource> folder_frame_source(const fs::path& folder);
// Frames held in memory (RGB).
std::shared_ptr<FrameSource> memory_frame_source(std::vector<cv::Mat> frames);

using FrameSourceFactory = std::function<std::shared_ptr<FrameSource>(const std::string& resource_path,
                                                                      bool offload_video_to_cpu)>;

// ---- the inference state -------------------------------------------------------------------

// One object's output for one frame.
struct FrameOutput {
    torch::Tensor pred_masks;            // objects x 1 x h x w logits on the tracker grid
    torch::Tensor pred_masks_high_res;   // objects x 1 x H x W logits on the working grid
    torch::Tensor object_score_logits;   // objects x 1
    torch::Tensor obj_ptr;               // objects x 6: the track's status
    // The heavy fields.
    torch::Tensor maskmem_features;      // objects x 1 x H x W carried logits
    torch::Tensor maskmem_pos_enc;       // objects x 4: the box the memory covers
    torch::Tensor image_features;        // H x W grey levels of the frame (uint8)
    torch::Tensor image_pos_enc;         // H x W x 3 colours of the frame (uint8)

    static const std::vector<std::string>& key_names();
    // A field by its key; null for an unknown key. An absent field is an undefined tensor.
    torch::Tensor* find(std::string_view key);
    const torch::Tensor* find(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Removes a field; false when it was absent.
    bool erase(std::string_view key);
};

using FrameOutputs = std::map<int64_t, FrameOutput>;

struct OutputDict {
    FrameOutputs cond_frame_outputs;
    FrameOutputs non_cond_frame_outputs;
};

struct InferenceState;

// One tracked object.
struct TrackerState {
    std::weak_ptr<InferenceState> owner;  // the session state holding the frame features
    OutputDict output_dict;
    std::vector<int64_t> obj_ids;  // one id
    int64_t num_frames = 0;
    cv::Size video_size{};
    cv::Size work_size{};
    // Pins per prompted frame (pixels of the frame) and the prompt masks at working size.
    std::map<int64_t, std::vector<cpu::Pin>> point_inputs_per_frame;
    std::map<int64_t, cv::Mat> mask_inputs_per_frame;
    cpu::ColourModel colours;
};

// What the stream gives for one frame.
struct FrameResult {
    int64_t frame_index = 0;
    torch::Tensor out_obj_ids;       // int64, objects
    torch::Tensor out_probs;         // float, objects
    torch::Tensor out_binary_masks;  // bool, objects x H x W at video size
    Json to_outputs_summary() const;
};

struct InputBatch {
    std::vector<std::string> texts;
    const std::vector<std::string>& find_text_batch() const { return texts; }
};

using FrameHook = std::function<bool(int64_t frame_index, bool reverse)>;

struct InferenceState : std::enable_shared_from_this<InferenceState> {
    std::string session_id;
    std::string resource_path;
    std::string device = "cpu";
    int64_t num_frames = 0;
    int64_t video_width = 0;
    int64_t video_height = 0;
    std::optional<std::string> text_prompt;
    InputBatch input_batch;
    OutputDict output_dict;  // kept empty: the objects' maps are in their tracker states
    std::optional<std::vector<std::shared_ptr<TrackerState>>> sam2_inference_states;
    std::optional<std::map<int64_t, FrameResult>> cached_frame_outputs;
    std::map<std::string, torch::Tensor> feature_cache;
    // Frame hooks by key; the model calls the one under its guard key before each frame.
    std::map<std::string, std::shared_ptr<FrameHook>> frame_hooks;
    std::shared_ptr<FrameSource> frames;
    int64_t next_obj_id = 0;
    // Shared frame memory between sessions is a card build's: the CPU engine shares none,
    // so it is grantable only under the fault-injection file's "shared_memory" switch.
    bool shared_memory_grantable = false;
    bool shared_memory = false;  // switched on for this session
    // The objects of a state that holds their outputs in its own output_dict instead of
    // in per-object tracker states (the engine itself never makes one).
    std::vector<int64_t> obj_ids;
    std::vector<std::shared_ptr<TrackerState>>& trackers();
};

struct SessionRecord {
    std::shared_ptr<InferenceState> state;
};

}  // namespace tsy::segmentation
