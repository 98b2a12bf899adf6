#pragma once
// The video predictor of the segmentation model package: sessions on a clip's frames,
// prompts (pins, texts, masks) for tracked objects, and propagation through the clip as a
// lazy stream. The CPU engine tracks each object by carrying its logits with DIS optical
// flow, refined by the colours of its prompted frames (cpu_tracking.h).
//
// The inference state keeps, per object, one tracker state whose output map holds one
// entry per prompted frame and per tracked frame. Callers may delete tracked entries, the
// per-frame result cache and the feature cache, and strip an entry's heavy fields, while a
// stream runs: the tracker goes on from what remains, and raises CacheMissError when the
// memory it needs is gone.
//
// Fault injection: a file cpu_engine_faults.json beside the checkpoint, read at every
// stream start and session start, may hold
//   "oom_after_frames": N, "times": K   a stream raises an out-of-memory error after N
//                                       inferred frames, at most K times a process;
//   "start_session_error": "text"       every session start fails with that text;
//   "frame_delay_ms": M                 each inferred frame takes M ms longer;
//   "context_lost_after_frames": N      a stream raises the device layer's lost-context
//                                       failure (GPUContextLostError) after N inferred
//                                       frames;
//   "shared_memory": true               sessions started now may have shared memory
//                                       switched on (InferenceState), as a card build's.
#include <atomic>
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

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "engines/segmentation/cpu_tracking.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/sam3_package.h"
#include "engines/segmentation/sam3_video_state.h"

namespace tsy::segmentation {

// ---- the models ------------------------------------------------------------------------------

// The tracker half's holder: `model` is the tracker proper.
class Sam3Tracker : public EngineModule {
public:
    explicit Sam3Tracker(std::shared_ptr<Sam3VideoTrackingMultiplexDemo> tracker_model);
    std::shared_ptr<Sam3VideoTrackingMultiplexDemo> model;
};

// The features of one frame for a single-frame decode.
struct SingleFrameFeatures {
    std::shared_ptr<const sam3_interactive_head::HeadFeatures> head;
    int width = 0;
    int height = 0;
};

class Sam3VideoModel : public EngineModule {
public:
    Sam3VideoModel(std::shared_ptr<CpuImageModel> detector, std::shared_ptr<Sam3Tracker> tracker,
                   std::shared_ptr<sam3_interactive_head::InteractiveHead> head);

    torch::Device device() const;
    // The guard is installed when a key is set: the hook stored in the state under it is
    // called before each frame.
    void install_external_frame_guard(const std::string& key);
    bool supports_external_frame_guard() const { return frame_guard_key.has_value(); }
    std::optional<std::string> frame_guard_key;

    // Makes `mask` (2-D float, above 0.5 counts; any size, scaled to the frame) the
    // object's prompt on the frame; a new id joins the session.
    void add_sam2_new_mask(InferenceState& state, int64_t frame_idx, int64_t obj_id, const torch::Tensor& mask);
    // Prepares the frame's features in the state's feature cache.
    void _prepare_backbone_feats(InferenceState& state, int64_t frame_idx, bool reverse = false);

    // A single-frame decode for mask edits: features of one RGB frame, then candidates for
    // pins (pixels; label 1 plus) and an optional prior mask.
    SingleFrameFeatures frame_features(const cv::Mat& rgb) const;
    sam3_interactive_head::DecodeResult decode_single_frame(const SingleFrameFeatures& features,
                                                            const std::vector<sam3_interactive_head::Point>& points,
                                                            const std::vector<int>& labels,
                                                            const torch::Tensor& prior = {}) const;

    cpu::TrackSettings track_settings() const;

    std::shared_ptr<CpuImageModel> detector;
    std::shared_ptr<Sam3Tracker> tracker;
    std::shared_ptr<sam3_interactive_head::InteractiveHead> interactive_head;
    int64_t image_size = 1008;
    std::optional<fs::path> checkpoint_folder;
};

// ---- the predictor ------------------------------------------------------------------------------

struct PredictorOptions {
    std::optional<fs::path> checkpoint_path{};
    bool load_from_HF = false;
    std::string version = "sam3.1";
    int64_t max_num_objects = 16;
    double default_output_prob_thresh = 0.5;
    bool use_fa3 = false;
    bool use_rope_real = false;
    std::optional<std::string> device{};
    bool strict = true;  // as ImageModelOptions::strict, for every part the builder loads
};

// A lazy stream of per-frame results: each frame is inferred when asked for.
class PropagationStream {
public:
    virtual ~PropagationStream() = default;
    // The next frame's result; none when the stream is over (exhausted, stopped by the
    // frame hook, or closed).
    virtual std::optional<FrameResult> next() = 0;
    virtual void close() = 0;
};

// An answer of handle_request: "session_id", "frame_index", "obj_id" and a summary of the
// outputs in `data`; the masks themselves in `outputs`.
struct PredictorResponse {
    Json data = Json::object();
    std::optional<FrameResult> outputs;
};

class Sam3VideoPredictor {
public:
    explicit Sam3VideoPredictor(std::shared_ptr<Sam3VideoModel> model, PredictorOptions options = {});

    // "start_session", "add_prompt", "reset_session", "remove_object", "close_session".
    // A phrase ("text") without "obj_id" makes each detection a new object and answers the
    // first one's id; with "obj_id" its detections together become that object's prompt on
    // the frame. A phrase's outputs hold only the objects it prompted; pins and masks
    // answer with every object prompted on the frame.
    PredictorResponse handle_request(const Json& request);
    // "propagate_in_video".
    std::unique_ptr<PropagationStream> handle_stream_request(const Json& request);

    std::shared_ptr<Sam3VideoModel> model;
    int world_size = 1;
    std::map<std::string, SessionRecord> _all_inference_states;
    FrameSourceFactory frame_source_factory;
    PredictorOptions options;

private:
    std::shared_ptr<InferenceState> session(const Json& request);
    PredictorResponse start_session(const Json& request);
    PredictorResponse add_prompt(const Json& request);
    std::atomic<int64_t> session_counter_{0};
};

std::shared_ptr<Sam3VideoPredictor> build_sam3_predictor(const PredictorOptions& options);

// Thins a state behind `frame_idx` the way a long run must: the per-frame cache beyond
// `keep_recent` frames, tracked entries beyond `keep_entries`, and the heavy fields of
// tracked entries beyond `strip_beyond`. For programs that drive the predictor directly.
void thin_state_behind(InferenceState& state, int64_t frame_idx, bool reverse, int keep_recent = 3,
                       int keep_entries = 30, int strip_beyond = 6);

// Process-wide count of out-of-memory faults raised (tests reset it).
std::atomic<int>& injected_oom_count();

}  // namespace tsy::segmentation
