#pragma once
// The segmentation tracking pipeline's frame: its constants, the record of one tracker
// pass, the signal that restarts a track after the card ran short of memory, the helpers
// between the track and the tracker client, and SegmentationMixin with its interactive
// calls on one frame. Loading the library makes no folder, starts no thread and calls no
// engine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/net_localize.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/masktrack/sam3_session_budget.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/jobs/progress.h"
#include "backend/masktrack/track_writes.h"
#include "backend/masktrack/two_pass_track.h"
#include "backend/base/mattes/track_record.h"
#include "backend/clients/sam3_tracker.h"
#include "backend/promptbench/session.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::masktrack {

namespace fs = std::filesystem;

// --- Constants ----------------------------------------------------------------------------
// The per-object raw mask store under the masks folder.
extern const std::string RAW_MASK_SUBDIR;
// Receives the masks a running track streams.
inline constexpr std::string_view INFLIGHT_SUBDIR = "_inflight";
// The scratch folder of a crop retrack.
inline constexpr std::string_view CROP_INFLIGHT_SUBDIR = "crop";
// Share of a track's progress work given to the work after propagation.
inline constexpr double SAM_POSTPROCESS_WORK_RATIO = 0.1;
// The most restarts of one track after the card ran short of memory.
inline constexpr int MAX_VRAM_ROLLOVERS = 32;
// The values track_segmentation_layers accepts as its mode.
extern const std::set<std::string> TRACK_MODES;
// Whether a track runs the two-pass crop retrack: TESSALY_SAM3_TWO_PASS, read once when
// the library loads, off by default.
extern const bool TWO_PASS_CROP;
// The switch that lets carried seeds share one tracker state, read at each carry.
inline constexpr std::string_view MARKS_SHARED_MEMORY_ENV = "TESSALY_SAM3_MARKS_SHARED_MEMORY";

// Names of the progress contexts of the public calls.
inline constexpr std::string_view PREVIEW_PIPELINE = "SegPreview";
inline constexpr std::string_view MARK_CARRY_PIPELINE = "TrimapMarkCarry";
inline constexpr std::string_view TRACK_PIPELINE = "SegTrack";

namespace detail {

// The library's logger, "backend.masktrack", shared by all its sources.
const logging::Logger& log();
// A list of object ids or frames as the log lines write it: "[1, 2]".
std::string int_list(const std::vector<std::int64_t>& items);
// A frame or id as the log lines write it, "None" when there is none.
std::string none_or(const std::optional<std::int64_t>& value);

// One tracker pass: one video session carrying a batch of layers over a window of frames.
// Immutable; equal and hashed by value (layers by their records' identity).
struct TrackRun {
    std::vector<promptbench::LayerPtr> layers;
    std::string direction;
    std::int64_t start;
    std::int64_t end;
    std::optional<std::int64_t> anchor;
    // The tracker object ids taking part; none means every instance of every layer.
    std::optional<std::set<std::int64_t>> obj_ids = std::nullopt;

    bool operator==(const TrackRun&) const = default;
};

struct TrackRunHash {
    std::size_t operator()(const TrackRun& run) const;
};

// Raised inside the track to restart propagation after a stop for lack of card memory.
class SAM3RolloverRequested : public std::runtime_error {
public:
    // `stop`: the stop record of the propagation (null or an object); the message is its
    // "reason" when present and not empty, else "SAM3 VRAM rollover requested".
    explicit SAM3RolloverRequested(const Json& stop = Json());
    const Json& stop() const noexcept { return stop_; }

private:
    static std::string message_of(const Json& stop);
    Json stop_;
};

// The callback keywords a tracker call takes from a job context; both empty when the
// context shows no status line.
struct ChildWords {
    clients::OnProgress on_progress{};
    clients::OnStatus on_status{};
    bool empty() const { return !on_progress && !on_status; }
};

// Server messages while a session starts, onto the job: the acceleration build (reported
// in thousandths) moves the bar uncounted; every other message sets the status line.
ChildWords child_words(progress::ProgressContext& ctx);

// Whether the card takes one more tracker object: the budget's own reading first, then,
// when it said no, once more after the server emptied its allocator cache.
bool next_object_fits(clients::SAM3Tracker& tracker, const sam3_session_budget::ObjectBudget& budget);

// The key under which the server keeps a frames folder's decoded frames between sessions:
// the folder's canonical absolute path (links followed as far as they exist).
std::string kept_frames_key(const fs::path& frames_dir);

// The folder of a session's 0-based frame views: beside the masks root, ".sam3_subsets".
fs::path subset_root_for(const fs::path& masks_base_dir);

// Removes the frame-view folders under `subset_root` whose owner process is gone (a track
// killed before it could tidy up); views of running processes stay. Answers how many went.
std::int64_t sweep_dead_subset_folders(const fs::path& subset_root);

// Whether a forward pass may trim past non-conditioning memory: the batch's primary
// objects are prompted on exactly one frame of start..end, and it is start.
bool sam3_trim_is_safe_for_batch(const promptbench::Promptbench& session,
                                 const std::vector<promptbench::LayerPtr>& layers, std::int64_t start,
                                 std::int64_t end, const std::optional<std::string>& track_direction = "forward");

// Whether the seeds of one mark carry may share one tracker state: the switch
// MARKS_SHARED_MEMORY_ENV is on, there are two seeds or more, all are readable and no two
// overlap at full size.
bool marks_share_memory(const std::vector<std::pair<std::int64_t, std::string>>& seeds);

// Where the pin-less answer of a searching keyframe is cached; makes its folder.
fs::path edit_base_cache_path(const std::string& frame_path, const std::vector<Json>& searches);

}  // namespace detail

// --- The pipeline mixin ---------------------------------------------------------------------

struct PreviewSegmentationOptions {
    std::string frame_path{};
    std::optional<Json> points{};
    std::optional<Json> point_labels{};
    std::optional<Json> box{};
    std::optional<std::string> text{};
    double threshold = 0.5;
    std::optional<std::string> output_path{};
    std::optional<std::string> cache_key{};
    std::optional<std::string> mask_path{};
    bool want_instances = false;
    bool correction = false;
    std::optional<std::string> reference_mask_path{};
    std::optional<bool> frame_margin{};
    std::optional<Json> point_levels{};
    std::optional<std::string> box_level{};
    progress::ProgressContext* ctx = nullptr;
};

struct PreviewMaskEditOptions {
    std::string frame_path{};
    Json points = Json::array();
    Json point_labels = Json::array();
    std::string output_path{};
    std::optional<std::string> base_mask_path{};
    // One keyword map of segment_frame_interactive per phrase of a searching keyframe.
    std::optional<std::vector<Json>> searches{};
    progress::ProgressContext* ctx = nullptr;
};

struct CarryFrameMasksOptions {
    fs::path frames_dir{};
    std::int64_t frame_index = 0;
    std::pair<std::int64_t, std::int64_t> frame_range{0, 0};
    // Tracker object id to its seed mask on frame_index, in the caller's order.
    std::vector<std::pair<std::int64_t, std::string>> seeds{};
    fs::path masks_base_dir{};
    fs::path out_dir{};
    progress::ProgressContext* ctx = nullptr;
};

// ==== tracked-mask publishing: options ====================================================

struct PromoteStreamedMaskOptions {
    std::int64_t layer_id = 0;
    std::vector<std::int64_t> member_obj_ids{};
    std::int64_t start_frame = 0;
    std::optional<std::string> support_name{};
    std::optional<std::string> support_digest{};
};

// A phase's progress reporter: (done, total, message).
using PhaseProgress = std::function<void(std::int64_t, std::int64_t, const std::string&)>;

struct OrganizeOptions {
    // Inclusive window of frame indices that may be promoted; none: every frame.
    std::optional<std::pair<std::int64_t, std::int64_t>> frame_range{};
    std::int64_t start_frame = 0;
    progress::ProgressContext* ctx = nullptr;
    // Reporters by phase: "organize", "union".
    std::optional<std::map<std::string, PhaseProgress>> progress_callbacks{};
    bool report_progress = true;
    // The folder of the flat masks (and of the run's write filter); none or empty: the mask
    // folder itself, with no write filter.
    std::optional<fs::path> flat_dir{};
    // Decode each flat mask first: one that does not decode stays where it is.
    bool verify_decodable = false;
    // Receives, when given, the frames promoted per object id.
    std::map<std::int64_t, std::set<std::int64_t>>* promoted = nullptr;
};

// Layer id to a normalised box.
using LayerBounds = std::map<std::int64_t, layer_masks::NormBox>;

struct CommitBoundsOptions {
    std::map<std::int64_t, std::set<std::int64_t>> streamed_frames_by_layer{};
    // Layer id to its masks on disk after a finished run; none when the run did not finish.
    std::optional<std::map<std::int64_t, std::int64_t>> masks_on_disk_by_layer{};
    // The bounds of this job's earlier passes.
    std::optional<LayerBounds> carry{};
};

struct StageCheckpointsOptions {
    promptbench::Promptbench* session = nullptr;
    std::vector<promptbench::LayerPtr> visible_layers{};
    std::map<std::int64_t, std::set<std::int64_t>> streamed_frames_by_layer{};
    Json track_direction{};
    fs::path local_masks{};
    std::int64_t filename_start_frame = 0;
    fs::path local_prompts_root{};
    fs::path server_prompts_root{};
};

struct StagePromptMaskOptions {
    std::int64_t layer_id = 0;
    std::int64_t obj_id = 0;
    std::int64_t frame_index = 0;
    fs::path local_masks{};
    std::int64_t filename_start_frame = 0;
    fs::path local_prompts_root{};
    fs::path server_prompts_root{};
};

struct SavePartialOptions {
    std::int64_t start_frame = 0;
    progress::ProgressContext* ctx = nullptr;
    fs::path server_masks{};
    net_localize::detail::IOResolver* resolver = nullptr;
    std::map<std::int64_t, std::set<std::int64_t>> streamed_frames_by_layer{};
    std::string track_direction{};
    fs::path local_prompts_root{};
    fs::path server_prompts_root{};
    std::optional<fs::path> flat_dir{};
    // The keys the run stamps its frames with: what the save moves out of the run's own
    // in-flight folder (a mask the server wrote as the stop went out, which the run never
    // saw) is stamped with them, so a continue takes it for fresh.
    track_record::KeysFor stamp_keys_for{};
    // What of the stamped frames the run's later passes still owe.
    track_record::OwedFrames owed_of{};
};

// ==== end of tracked-mask publishing: options =============================================

// ==== cropped retrack and track records: options ===================================
struct RetrackCropChunkOptions {
    clients::SAM3Tracker* tracker = nullptr;
    promptbench::LayerPtr layer{};
    // The layer's primary (only) object.
    std::int64_t obj_id = 0;
    two_pass_track::WalkChunk chunk{};
    // Frame index to the object's box on the plate.
    std::map<std::int64_t, two_pass_track::PixelBox> pixel_boxes{};
    fs::path frames_dir{};
    fs::path masks_base_dir{};
    int plate_w = 0;
    int plate_h = 0;
    std::int64_t start_frame = 0;
    fs::path inflight_dir{};
    std::map<std::int64_t, std::vector<std::int64_t>> members_by_layer{};
    progress::ProgressContext* ctx = nullptr;
    bool offload = false;
    clients::OnProgress on_progress{};
    std::string run_id{};
    // When set, only these frames may be published.
    std::optional<std::set<std::int64_t>> publish_only{};
    // Frames whose pass-1 masks stay (the layer's correction keyframes).
    std::set<std::int64_t> keep_frames{};
    // Receives each frame published; may be null.
    std::set<std::int64_t>* published_frames = nullptr;
    // Where the frames the tracker lost the object on are noted; may be null.
    promptbench::Promptbench* lost_frames_into = nullptr;
    std::optional<bool> frame_margin{};
};

struct RetrackSmallCropOptions {
    promptbench::Promptbench* session = nullptr;
    clients::SAM3Tracker* tracker = nullptr;
    fs::path frames_dir{};
    fs::path masks_base_dir{};
    int plate_w = 0;
    int plate_h = 0;
    // The track's requested range, inclusive frame indices.
    std::int64_t range_lo = 0;
    std::int64_t range_hi = -1;
    std::int64_t start_frame = 0;
    fs::path inflight_dir{};
    std::map<std::int64_t, std::vector<std::int64_t>> members_by_layer{};
    progress::ProgressContext* ctx = nullptr;
    bool offload = false;
    // The track's bar when it opened a section for this pass.
    progress::ProgressBar* track_bar = nullptr;
    // Layer id to the frames the full-frame passes of this job published; none: no limit.
    std::optional<std::map<std::int64_t, std::set<std::int64_t>>> walked{};
    track_record::KeysFor stamp_keys_for{};
    // Layer id to its recorded keyframe walks.
    std::optional<std::map<std::int64_t, std::vector<two_pass_track::Walk>>> walks{};
    std::optional<bool> frame_margin{};
    const track_writes::TrackWrites* writes = nullptr;
};

// The clip a mask track manifest belongs to.
struct ManifestClip {
    std::string root_path{};
};

struct MaskManifestOptions {
    std::string source{};
    std::vector<std::string> frame_stems{};
    std::string model_id{};
    std::string mask_policy{};
};

// ==== end of cropped retrack and track records: options ===================================

// The options of a segmentation track (track_call.h).
struct TrackOptions;

class SegmentationMixin : virtual public weightbook::WeightbookMixin {
public:
    // Tracks the session's layers through the clip and publishes their masks; the number
    // of layer mask files on disk after the passes, 0 when nothing was left to track.
    // Virtual: a track that restarts itself calls it again on the same service object.
    virtual std::int64_t track_segmentation_layers(const TrackOptions& options);
    // One-frame interactive segmentation; the server's answer, unchanged.
    Json preview_segmentation_frame(const PreviewSegmentationOptions& options);
    // A pin edit of a frame's mask, on a cached pin-less search answer for a searching
    // keyframe. {"mask_path", "applied", "notice"[, "search_box", "objects"]}.
    Json preview_mask_edit(const PreviewMaskEditOptions& options);
    // Carries seed masks of one frame over a window in one short video session, both ways.
    // {"masks": {obj id: {frame: path}}, "window": [first, last]}; nothing is published.
    Json carry_frame_masks(const CarryFrameMasksOptions& options);

    // ==== tracked-mask publishing ==========================================================
    // Promotes one streamed flat mask into the raw member store (its sidecar first) and
    // rewrites its layer frame; true when the composite was written. False with nothing
    // done when the flat mask is not there; false with the mask in the raw store when the
    // composite write answered false. Nothing is caught.
    static bool _promote_streamed_mask(const fs::path& masks_base_dir, const fs::path& flat_dir, std::int64_t obj_id,
                                       std::int64_t frame_idx, const PromoteStreamedMaskOptions& options);
    // Rewrites one layer composite frame from the raw member store.
    static bool _publish_layer_frame(const fs::path& masks_base_dir, std::int64_t layer_id,
                                     const std::vector<std::int64_t>& member_obj_ids, std::int64_t frame_idx,
                                     std::int64_t start_frame = 0);
    // Promotes the flat masks left in a folder and rebuilds the touched layer frames;
    // (masks moved, composite frames written).
    static std::pair<std::int64_t, std::int64_t> _organize_and_union_masks(
        const fs::path& masks_base_dir, const std::vector<promptbench::LayerPtr>& layers,
        const OrganizeOptions& options = {});
    // Publishes again the (layer, frame) composites whose streamed publish failed; `pairs`
    // keeps those whose composite is still missing. The number replayed.
    static std::int64_t _replay_failed_publishes(const fs::path& masks_base_dir,
                                                 std::set<std::pair<std::int64_t, std::int64_t>>& pairs,
                                                 const std::map<std::int64_t, std::vector<std::int64_t>>& members_by_layer,
                                                 std::int64_t start_frame = 0);
    // Deletes the flat object masks directly in a folder; never through a link.
    static std::int64_t _sweep_flat_obj_masks(const fs::path& masks_base_dir);
    // Deletes a flat folder's sidecar transport folder.
    static void _drop_support_sidecars(const fs::path& flat_dir);
    // Pads, widens and merges the streamed layer boxes, records them on the session and
    // hands it the per-frame crop boxes; the merged bounds.
    static LayerBounds _commit_layer_bounds(
        promptbench::Promptbench& session, const LayerBounds& bbox_acc,
        const std::map<std::int64_t, std::map<std::int64_t, layer_masks::NormBox>>& bbox_frames,
        const CommitBoundsOptions& options);
    // Asks the tracker to release the frames its server keeps; best effort.
    static void _release_kept_frames(clients::SAM3Tracker* tracker);
    // Stages a resume checkpoint at each tracked layer's boundary frame; the number staged.
    static std::int64_t _stage_resume_checkpoints(const StageCheckpointsOptions& options);
    // Copies a layer composite into the prompt folder; its server path, none when not staged.
    static std::optional<fs::path> _stage_prompt_mask_from_layer_mask(const StagePromptMaskOptions& options);
    // Keeps what a cancelled or stopped track produced; the layer masks kept.
    std::int64_t _save_partial_track_masks(const fs::path& masks_base_dir,
                                           const std::vector<promptbench::LayerPtr>& visible_layers,
                                           promptbench::Promptbench& session, const SavePartialOptions& options);
    // Publishes the flat masks of runs that never finished; the composite frames written.
    // `owed_of` says which of them those runs' later passes still owed.
    static std::int64_t _salvage_inflight_masks(const fs::path& masks_base_dir,
                                                const std::vector<promptbench::LayerPtr>& layers,
                                                std::int64_t start_frame = 0,
                                                const track_record::OwedFrames& owed_of = {});
    // ==== end of tracked-mask publishing ===================================================

    // ==== cropped retrack and track records ================================================
    // Retracks each visible single-object layer over the stretches where its object is
    // small, in windows cut around it; the frames rewritten.
    std::int64_t _retrack_small_crop_chunks(const RetrackSmallCropOptions& options);
    // One stretch in one cropped session seeded with its pass-1 mask; the frames published
    // (0 when the chunk could not start). The session is closed and the scratch folder
    // removed however it ends.
    std::int64_t _retrack_one_crop_chunk(const RetrackCropChunkOptions& options);
    // Removes a crop scratch folder's flat masks and sidecars, then the folder when empty.
    static void _drop_crop_scratch(const fs::path& scratch);
    // Records which masks a track left in the clip: mask_manifest.json in the clip's
    // service folder.
    virtual void _write_mask_track_manifest(const ManifestClip& clip, const MaskManifestOptions& options);
    // ==== end of cropped retrack and track records =========================================

protected:
    // The tracker client, taken under the GPU lock and nothing more.
    std::shared_ptr<clients::SAM3Tracker> tracker_for(progress::ProgressContext& ctx);
};

// ==== tracked-mask publishing: module functions ============================================

struct SupportPromotionOptions {
    std::int64_t start_frame = 0;
    std::optional<std::string> support_name{};
    std::optional<std::string> expected_digest{};
    // The pixels of the mask being published; none: not compared.
    const cv::Mat* verify_pixels = nullptr;
};

// Moves one streamed sidecar into the layer's support folder, or deletes it when it does
// not belong to the mask; an earlier sidecar of that object and frame never survives. A
// failure marks the layer's support dirty and is logged, not raised.
void _promote_or_evict_support(const fs::path& masks_base_dir, const fs::path& flat_dir, std::int64_t obj_id,
                               std::int64_t frame_idx, std::int64_t layer_id,
                               const SupportPromotionOptions& options = {});

// Moves `src` onto `dst`: one atomic rename, else a copy to "<dst>.tmp" renamed into
// place. filesystem_error of the copy road (no ".tmp" left, `src` kept).
void _replace_or_copy(const fs::path& src, const fs::path& dst);

// Certifies each layer's sidecars against the masks on disk and writes its manifest; the
// layers whose manifest step failed.
std::vector<promptbench::LayerPtr> _write_support_manifests(const fs::path& masks_base_dir,
                                                            const std::vector<promptbench::LayerPtr>& layers,
                                                            const std::string& run_id, bool complete);

// This call's streamed frames merged with those carried from the job's earlier passes.
std::map<std::int64_t, std::set<std::int64_t>> _job_streamed_frames(
    const std::map<std::int64_t, std::set<std::int64_t>>& this_call,
    const std::optional<std::map<std::int64_t, std::set<std::int64_t>>>& carried);

// The lock a streaming job holds on its in-flight folder for its life, so that a salvage
// of unfinished runs leaves the folder alone while the job writes into it.
inline constexpr std::string_view INFLIGHT_OWNER_FILE = ".owner.lock";
class InflightOwner {
public:
    // Takes the exclusive lock on the owner file in `inflight_dir` (made when missing);
    // filesystem_error when the lock is held by another owner or cannot be taken.
    explicit InflightOwner(const fs::path& inflight_dir);
    ~InflightOwner();
    InflightOwner(const InflightOwner&) = delete;
    InflightOwner& operator=(const InflightOwner&) = delete;

private:
    int fd_ = -1;
};
// Whether another owner holds the lock of `inflight_dir` now.
bool inflight_owner_alive(const fs::path& inflight_dir);

// The record keys a run stamps its masks with, kept in its in-flight folder, so that the
// masks a salvage publishes from there are stamped as the run would have stamped them.
inline constexpr std::string_view INFLIGHT_KEYS_FILE = ".track_keys.json";
namespace detail {
// Adds (or replaces) the keys of these objects in the folder's keys file.
void note_inflight_keys(const fs::path& inflight_dir, const std::map<std::int64_t, Json>& keys);
// Object id to its keys, from the folder's keys file; empty when there is none or it does
// not read.
std::map<std::int64_t, Json> inflight_keys(const fs::path& inflight_dir);
}  // namespace detail

namespace detail {
// The file moves of _replace_or_copy, replaceable for tests while a guard lives.
struct ReplaceOps {
    std::function<void(const fs::path&, const fs::path&)> rename{};
    // Copies contents, permission bits and times.
    std::function<void(const fs::path&, const fs::path&)> copy{};
};
// Copies `src` onto `dst` with its permission bits and times, under a temporary name in
// `dst`'s folder renamed into place (an existing `dst` is replaced).
void copy_into_place(const fs::path& src, const fs::path& dst);
class ScopedReplaceOps {
public:
    explicit ScopedReplaceOps(ReplaceOps ops);
    ~ScopedReplaceOps();
    ScopedReplaceOps(const ScopedReplaceOps&) = delete;
    ScopedReplaceOps& operator=(const ScopedReplaceOps&) = delete;

private:
    ReplaceOps previous_;
};
}  // namespace detail

// ==== end of tracked-mask publishing: module functions ======================================

// ==== cropped retrack: module functions ====================================================

// (width, height) of the first PNG frame of a model-frame folder; none when there is none
// or it cannot be read.
std::optional<std::pair<int, int>> _plate_size_of(const fs::path& frames_dir);

// Frame index to the normalised box of the layer's mask on that frame, for lo..hi; missing,
// unreadable and empty masks give no entry.
std::map<std::int64_t, layer_masks::NormBox> _boxes_from_layer_masks(const fs::path& masks_base_dir,
                                                                     std::int64_t layer_id, std::int64_t start_frame,
                                                                     std::int64_t lo, std::int64_t hi);

namespace detail {
// The planners of the cropped retrack, replaceable for tests while a guard lives.
struct CropPlanners {
    std::function<std::vector<two_pass_track::WalkChunk>(
        const std::map<std::int64_t, two_pass_track::PixelBox>&, const std::vector<two_pass_track::Walk>&,
        std::int64_t, std::int64_t, int, int, const two_pass_track::WalkChunkOptions&)>
        plan_walk_chunks{};
    std::function<std::optional<two_pass_track::CropPlan>(const std::map<std::int64_t, two_pass_track::PixelBox>&,
                                                          std::int64_t, int, int,
                                                          const two_pass_track::CropPlanOptions&)>
        plan_crop_windows{};
};
class ScopedCropPlanners {
public:
    // An empty member keeps the planner in use.
    explicit ScopedCropPlanners(CropPlanners planners);
    ~ScopedCropPlanners();
    ScopedCropPlanners(const ScopedCropPlanners&) = delete;
    ScopedCropPlanners& operator=(const ScopedCropPlanners&) = delete;

private:
    CropPlanners previous_;
};
}  // namespace detail

// ==== end of cropped retrack: module functions =============================================

}  // namespace tsy::masktrack
