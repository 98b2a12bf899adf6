#pragma once
// The segmentation model server's frame: its start-up and process-wide state, the server
// record SAM3Server with its command loop, the one writer of its messages (_respond), and
// the memory report and progress reporter that its answers carry.
//
// Threads: the command loop's thread runs every command, one at a time, and is the only
// one that touches the record. Threads that a command starts write their messages
// through _respond; the emitter's lock keeps each message one whole line.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "cli/maskserver/crop_staging.h"
#include "cli/maskserver/lru_cache.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/plate_store.h"
#include "cli/maskserver/publishing.h"
#include "cli/maskserver/session_geometry.h"
#include "cli/maskserver/tower_plan.h"
#include "cli/maskserver/vram_guard.h"
#include "cli/server_base/base_server.h"
#include "cli/server_base/emit_channel.h"

namespace torch::nn {
class Module;
}
namespace at {
class Tensor;
}
namespace tsy::publish_queue {
template <class Piece>
class PublishQueue;
}
namespace tsy::segmentation {
struct InferenceState;
struct TrackerState;
struct OutputDict;
class Sam3VideoTrackingMultiplexDemo;
}

namespace tsy::maskserver {

// The longest request line the loop serves: 64 MiB.
inline constexpr std::size_t MAX_LINE_BYTES = 67108864;

// The allocator options the server starts with: expandable segments, and cached blocks
// above 512 MB never split.
inline constexpr const char* ALLOCATOR_OPTIONS = "expandable_segments:True,max_split_size_mb:512";

// The environment switches read once at start-up; later changes do not reach them.
struct Settings {
    bool SEG_LATENCY_SYNC = false;     // TESSALY_SEG_LATENCY: synchronise around timed phases
    bool SUPPORT_CAPTURE = true;       // TESSALY_SAM3_SUPPORT: support rows beside the masks
    bool VRAM_CENSUS = false;          // TESSALY_SAM3_VRAM_CENSUS
    bool KEEP_IDLE_MODEL = true;       // TESSALY_SAM3_KEEP_IDLE_MODEL
    bool KEEP_RAM_ORIGINAL = true;     // TESSALY_SAM3_KEEP_RAM_ORIGINAL
    bool VERIFY_RAM_ORIGINAL = false;  // TESSALY_SAM3_VERIFY_RAM_ORIGINAL
};

// The six switches, each with its default.
Settings read_settings();

// The process-wide state that start-up sets up and the server's parts share.
struct ModuleState {
    std::filesystem::path APP_ROOT{};
    std::filesystem::path RUNTIME_DIR{};
    // Where outside components are looked up: the runtime folder, then the application
    // root. The components of this build are linked in, so nothing searches it at run
    // time; it is kept for the components a later build may load.
    std::vector<std::filesystem::path> lookup_list{};
    std::shared_ptr<emit_channel::ProtocolStream> emit_stream{};
    std::shared_ptr<std::mutex> emit_lock{};
    emit_channel::Emitter emit{};  // the one writer of protocol lines
    std::string DEVICE_TYPE = "cpu";
    Settings settings{};
    PlateStore plates{};         // the plate store and its lock
};

ModuleState& module_state();

// The server's start-up, once, before main's own work: application root and runtime
// folder in the lookup list (runtime first), the protocol channel, the allocator options,
// the parent watchdog, the device choice, the emitter and the settings. A failure ends
// the start-up and with it the process.
void start_up();

// Puts `folder` at the front of `list` unless the list holds it already.
void add_to_lookup_list(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder);

// "cuda" when the device probe has CUDA (TF32 is then allowed for matrix products, then
// for cuDNN), else "mps" when an MPS backend reports itself available, else "cpu".
std::string choose_device();

// The model-side records of the two modes. Their builders come with the model package;
// the record only holds them.
struct ImageModel;
struct ImageProcessor;
struct VideoPredictor;
struct SizeGate;

namespace detail {
// The record fields of each mode, the model first.
inline const std::map<std::string, std::vector<std::string>> MODE_ATTRS = {
    {"image_text", {"image_model", "processor"}},
    {"video_track", {"video_predictor", "_size_gate"}},
};
}  // namespace detail

class SAM3Server;

// The frame outputs of a prompt as the server reads them: "out_binary_masks" (one mask per
// object along the first axis, 32-bit floats; none when the outputs hold no such key) and
// "out_obj_ids" (the ids in the same order; none when missing).
struct PromptOutputs {
    std::optional<HostArray> out_binary_masks{};
    std::optional<Json> out_obj_ids{};
};

// The keyword arguments of the two prompt routes that answer for themselves.
struct PromptRoute {
    Json req_id = nullptr;
    Json session_id = nullptr;
    Json frame_index = nullptr;
    std::int64_t obj_id = 0;
    std::string mask_path{};            // the mask route's mask file
    std::vector<std::string> texts{};   // the several-text route's phrases
    Json points = nullptr;
    Json point_labels = nullptr;
    bool clear_old_points = true;
    std::optional<std::string> output_path{};
};

// Turns the status calls of one long step into "progress" events of one request: without
// a share, current 0 of the reporter's total; with one, the share in thousandths (halves
// to even, not clamped) of 1000.
class ProgressReporter {
public:
    ProgressReporter(SAM3Server& server, Json req_id, std::int64_t total)
        : server_(&server), req_id_(std::move(req_id)), total_(total) {}
    // A share that is no number fails here and sends nothing.
    void operator()(const std::string& message, const Json& share = nullptr) const;

private:
    SAM3Server* server_;
    Json req_id_;
    std::int64_t total_;
};

class SAM3Server {
public:
    using Handler = std::function<void(const Json& req_id, const Json& params)>;
    using HandlerTable = std::vector<std::pair<std::string, Handler>>;

    static constexpr std::int64_t CLEANUP_INTERVAL = 100;
    static constexpr std::int64_t KEEP_RECENT_FRAMES = 3;
    static constexpr std::int64_t OUTPUT_DICT_KEEP = 30;
    static inline const std::vector<std::string> HEAVY_MEMORY_FIELDS = {"maskmem_features", "maskmem_pos_enc",
                                                                         "image_features", "image_pos_enc"};
    // A tracked entry's logits at full working size: the mask memory reads them, the
    // object pointers do not (they keep the small logits beside the pointer).
    static inline const std::string FULL_SIZE_LOGITS_FIELD = "pred_masks_high_res";
    static constexpr bool VRAM_GUARD_ENABLED = true;
    static constexpr double VRAM_GUARD_MIN_FREE_GB = 0.5;
    static constexpr double VRAM_GUARD_RESERVED_RATIO = 0.94;
    static constexpr std::int64_t VRAM_GUARD_SAMPLES = 3;

    explicit SAM3Server(std::filesystem::path checkpoint_dir, std::int64_t max_num_objects = 16,
                        double output_prob_thresh = 0.5);

    // Serves request lines until "shutdown" or the end of input.
    void run_loop();
    void run_loop(base_server::CommandLines& lines, HandlerTable handlers);
    // The 21 commands in their order, bound to this server.
    HandlerTable handler_table();

    // Writes one message: "id" first, then `fields` in their order. A "response" gains
    // the prompt memory report under data "vram" while a prompt is measured, and the
    // pending plan fallbacks whenever there are any.
    void _respond(const Json& req_id, Json fields);

    void handle_ping(const Json& req_id, const Json& params);
    void handle_shutdown(const Json& req_id, const Json& params);
    void _add_prompt_measured(const Json& req_id, const Json& params);
    void handle_add_prompt(const Json& req_id, const Json& params);

    // Video sessions: start, prompts, maintenance.
    void handle_start_video_session(const Json& req_id, const Json& params);
    void handle_reset_video_session(const Json& req_id, const Json& params);
    void handle_remove_object(const Json& req_id, const Json& params);
    void handle_close_video_session(const Json& req_id, const Json& params);
    void handle_release_frames(const Json& req_id, const Json& params);
    void handle_release_plate_store(const Json& req_id, const Json& params);
    // Frame margins of the session about to open.
    bool _margin_fits_the_model();
    std::optional<MarginsByFrame> _crop_frame_margins(const Json& params, const SessionGeometry& geometry);
    std::pair<Margin, std::optional<cv::Size>> _session_frame_margin(const Json& params,
                                                                     const std::vector<std::filesystem::path>& frames,
                                                                     bool cropped);
    // The predictor's state of a session; null when there is none. Never fails.
    std::shared_ptr<segmentation::InferenceState> _get_inner_inference_state(const Json& session_id);
    // The geometry a session's start gave it; of a session the server does not know (or of
    // a null state), that of a whole-plate session without a margin. Never fails.
    std::shared_ptr<const SessionGeometry> _geometry_of(const Json& session_id) const;
    std::shared_ptr<const SessionGeometry> _geometry_of_state(const segmentation::InferenceState* state) const;
    // Prompt routes and the object masks they take from the frame outputs.
    void _handle_add_prompt_mask(const PromptRoute& route);
    void _handle_add_prompt_multi_text(const PromptRoute& route);
    std::string _promote_text_to_mask(const Json& session_id, const Json& frame_index, std::int64_t obj_id,
                                      const PromptOutputs& outputs);
    // (a mask file was written, the object has a mask among the outputs).
    // The mask is written at the plate's size of `geometry`'s session.
    std::pair<bool, bool> _save_obj_mask(const PromptOutputs& outputs, std::int64_t obj_id,
                                         const std::optional<std::string>& output_path,
                                         const SessionGeometry& geometry);
    // The object's mask plane (32-bit floats), or for an object not among the outputs the
    // union of all masks (`union_all`, two or more) or the mask with most foreground; none
    // without masks.
    std::optional<cv::Mat> _extract_obj_mask_np(const PromptOutputs& outputs, std::int64_t obj_id,
                                                bool union_all = false);

    // Tracker memory behind the current frame: the per-frame cache beyond `keep_recent`
    // (KEEP_RECENT_FRAMES when none) frames, tracked-frame entries beyond the pointer reach
    // (at least OUTPUT_DICT_KEEP) but those within it of a prompted frame, their heavy
    // fields beyond the mask-memory reach and their full-size logits one frame further;
    // the entries within that one frame further of a prompted frame stay whole. Every
    // CLEANUP_INTERVAL frames, cached memory.
    void _evict_frame_cache(segmentation::InferenceState* inference_state, std::int64_t frame_idx,
                            std::optional<std::int64_t> keep_recent = std::nullopt, bool reverse = false);
    // Every frame within `reach` of a prompted frame of any object.
    std::set<std::int64_t> _protected_frames(segmentation::InferenceState* inference_state, std::int64_t reach);
    // (mask-memory reach, object-pointer reach) of the resident tracker: its settings less
    // one, at least 1; (6, 15) without a tracker.
    std::pair<std::int64_t, std::int64_t> _memory_reach();
    // The "stop" record of a pass that ran out of card memory.
    Json _build_oom_stop(const std::string& direction, std::optional<std::int64_t> resume_frame,
                         const std::exception& exc);

    // Publishing: one object's mask of one frame as a file (when the item names a folder)
    // and a "frame_mask" message; the masks of one frame from the tracker's logits at the
    // session's frame size (above 0 inside), giving the ids published.
    void _publish_obj_mask(const Json& req_id, const PublishItem& item);
    std::set<std::int64_t> _emit_video_res_frame_masks(const Json& req_id,
                                                       const std::optional<std::filesystem::path>& output_dir,
                                                       const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                                       const segmentation::TrackerState& sam2_state,
                                                       const at::Tensor& video_res_masks, std::int64_t frame_idx,
                                                       std::int64_t frame_offset, const SupportRows& support_sources = {},
                                                       const std::string& support_run_id = "",
                                                       std::shared_ptr<const SessionGeometry> geometry = nullptr);
    // The masks of the prompted frames after a walk: refined from the tracker's memory
    // (giving how many object masks went out, each refined frame added to
    // `emitted_frame_indices`; frames of `keep_frames` are left alone), or as stored by
    // the prompt step, for the prompted frames in range that are not in `skip_frames`
    // (giving the frames and the objects published).
    std::int64_t _refine_cond_frame_masks(const Json& req_id, const std::optional<std::filesystem::path>& output_dir,
                                          segmentation::InferenceState* inf_state, std::int64_t frame_offset,
                                          std::optional<std::int64_t> start_frame,
                                          std::optional<std::int64_t> end_frame,
                                          std::set<std::int64_t>* emitted_frame_indices = nullptr,
                                          const std::string& support_run_id = "", const Json& keep_frames = nullptr);
    std::pair<std::set<std::int64_t>, std::set<std::int64_t>> _emit_stored_cond_frame_masks(
        const Json& req_id, const std::optional<std::filesystem::path>& output_dir,
        segmentation::InferenceState* inf_state, std::int64_t frame_offset, std::optional<std::int64_t> start_frame,
        std::optional<std::int64_t> end_frame, const std::set<std::int64_t>* skip_frames = nullptr,
        const std::string& support_run_id = "");
    // Support rows of one frame entry of an object's state (undefined tensors: none); of a
    // frame over all objects' states, a prompted frame's entry before a propagated one. A
    // session state without objects' states that holds an output map of its own is its
    // own one state.
    SupportRows _support_rows_from_entry(const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                         const segmentation::TrackerState& sam2_state, const at::Tensor& pred_masks,
                                         const at::Tensor& scores);
    SupportRows _support_rows_from_entry(const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                         const segmentation::InferenceState& sam2_state, const at::Tensor& pred_masks,
                                         const at::Tensor& scores);
    SupportRows _frame_support_sources(segmentation::InferenceState* inf_state, std::int64_t frame_idx);
    // Writes the support sidecar of one published mask of a session of `geometry`;
    // (sidecar name, mask digest), or none after a failure, which is written as a diagnostic.
    std::optional<std::pair<std::string, std::string>> _write_obj_support(
        const std::filesystem::path& output_dir, std::int64_t obj_id, std::int64_t emit_frame,
        std::int64_t local_frame_idx, const SupportRow& source, const cv::Mat& binary_mask, const std::string& run_id,
        const SessionGeometry& geometry);

    void handle_load_model(const Json& req_id, const Json& params);
    void handle_warmup(const Json& req_id, const Json& params);
    void handle_offload(const Json& req_id, const Json& params);
    void handle_unload(const Json& req_id, const Json& params);
    void handle_reclaim_vram(const Json& req_id, const Json& params);
    void handle_configure(const Json& req_id, const Json& params);
    void handle_invalidate_cache(const Json& req_id, const Json& params);
    // Offers every stored override (the QC file's "fill_hole_area" in place of a configured
    // one) to the current predictor; gives what it took.
    Json _apply_pending_model_overrides();

    // Drops the models, the shelf (unless `keep_idle`), the RAM originals of models that
    // are not shelved, the result caches and the plate store, then cleans up. Dropping the
    // predictor ends its sessions: the open session's id goes, and the staged crop folders
    // are closed and removed.
    void _unload(bool keep_idle = false);

    // Makes `mode` the resident one: resumes it when parked, else leaves the other mode
    // (shelving or dropping its model), takes it from the shelf or builds it.
    void _ensure_model(const std::string& mode);
    void _leave_mode();
    std::pair<bool, std::string> _may_keep_idle_model(const std::string& mode);
    bool _take_idle_model(const std::string& mode);
    // Weight movement between the card and host memory, with RAM originals kept while
    // the frame store's free-RAM share allows.
    void _move_weights(const std::string& name, torch::nn::Module& module, const std::string& device);
    std::vector<std::string> _move_active_models(const std::string& device);
    std::pair<std::vector<std::string>, std::int64_t> _park_on_cpu();
    double _resume_from_cpu();
    std::int64_t _clear_device_caches();
    void _invalidate_result_caches();
    // The video model's tower on a plan where one can be had; a refusal is final. Never
    // fails towards its caller. `say` carries a plan build's progress.
    void _ensure_tower_plan(const PlanSay& say = {});
    // Detaches the video model's plan, then closes it (a failed close is logged).
    void _drop_tower_plan();
    // The tracker's run-time additions after each build of the video predictor.
    void _set_up_tracker();

    // Single-frame segmentation from a text prompt: one union mask, or one mask per
    // detection.
    void handle_segment_frame(const Json& req_id, const Json& params);
    void handle_segment_frame_multi(const Json& req_id, const Json& params);
    // Hands the request's threshold to the processor, which drops weaker detections before
    // it scales masks up; logs a change. Never fails because of the threshold.
    void _apply_confidence_threshold(const Json& threshold);
    // Edits one frame's stored mask with pins on the tracker model and writes the result.
    void handle_edit_frame_mask(const Json& req_id, const Json& params);
    // Segments one frame from a phrase, pins, a rectangle and masks, on a crop window.
    void handle_segment_frame_interactive(const Json& req_id, const Json& params);

    // Propagation: every tracked object of a video session through the clip, its masks
    // published off the command thread; the pass memory trimmed after each direction.
    void handle_propagate(const Json& req_id, const Json& params);
    void _propagate(const Json& req_id, const Json& params, publish_queue::PublishQueue<PublishBatch>& publisher);
    void _release_pass_memory(segmentation::InferenceState* inf_state, const std::string& direction);

    // The card's memory now; none without a CUDA device.
    std::optional<VRAMSnapshot> _sample_vram();
    // The six byte counts under "vram", after one diagnostic line; none without CUDA.
    std::optional<Json> _prompt_vram_report(std::int64_t allocated_before, const std::string& label = "prompt");
    ProgressReporter _build_reporter(const Json& req_id, std::int64_t total);

    std::filesystem::path checkpoint_dir;
    std::int64_t max_num_objects;
    double output_prob_thresh;
    std::shared_ptr<ImageModel> image_model{};
    std::shared_ptr<ImageProcessor> processor{};
    std::shared_ptr<VideoPredictor> video_predictor{};
    bool _tower_plan_refused = false;
    std::optional<std::string> current_mode{};
    bool _parked = false;
    std::map<std::string, std::map<std::string, std::shared_ptr<void>>> _shelf{};
    std::optional<std::pair<std::int64_t, double>> _tracker_built_with{};
    std::map<std::string, std::shared_ptr<void>> _ram_weights{};
    std::optional<std::pair<std::string, std::any>> _mask_edit_features{};
    std::optional<std::string> _active_session_id{};
    std::map<std::string, StagedCrop> _staged_crop_dirs{};
    // Each open session's own geometry, by session key: one session's start or close never
    // changes what another's masks are mapped through.
    std::map<std::string, std::shared_ptr<const SessionGeometry>> _session_geometries{};
    LRUCache _encoder_cache{20};
    LRUCache _text_feature_cache{8};
    Json _model_overrides = Json::object();
    bool _last_encoder_cache_hit = false;
    std::shared_ptr<SizeGate> _size_gate{};
    bool _card_capped = false;
    std::optional<std::int64_t> _prompt_vram_before{};
};

// Whether a predictor failure means the session's memory bank is empty (nothing prompted).
bool _is_empty_memory_error(const std::exception& exc);

// The tracking output mappings of an inference state, each once: the state's own, then
// each object's. None for a null state.
std::vector<segmentation::OutputDict*> _iter_tracking_output_dicts(segmentation::InferenceState* inference_state);

// Hands the allocator's unused cached blocks back to the device when there is one, then
// writes "VRAM cleaned up".
void cleanup();

// Waits for the device's queued work when latency measuring is on and CUDA is there.
void phase_sync();

// The PNG frames of `input_dir` in path order: those that the sequence pattern of the
// file-naming module matches, or every "*.png" when none does. Empty for a missing folder.
std::vector<std::filesystem::path> get_sorted_frames(const std::filesystem::path& input_dir);

namespace detail {
// The error text of a failed handler: its message, or its type name and " (no message)".
std::string failure_text(const std::exception& failure);
}  // namespace detail

}  // namespace tsy::maskserver
