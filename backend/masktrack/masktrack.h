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

#include "backend/base/core/json.h"
#include "backend/base/gpu/sam3_session_budget.h"
#include "backend/base/jobs/progress.h"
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

class SegmentationMixin : virtual public weightbook::WeightbookMixin {
public:
    // One-frame interactive segmentation; the server's answer, unchanged.
    Json preview_segmentation_frame(const PreviewSegmentationOptions& options);
    // A pin edit of a frame's mask, on a cached pin-less search answer for a searching
    // keyframe. {"mask_path", "applied", "notice"[, "search_box", "objects"]}.
    Json preview_mask_edit(const PreviewMaskEditOptions& options);
    // Carries seed masks of one frame over a window in one short video session, both ways.
    // {"masks": {obj id: {frame: path}}, "window": [first, last]}; nothing is published.
    Json carry_frame_masks(const CarryFrameMasksOptions& options);

protected:
    // The tracker client, taken under the GPU lock and nothing more.
    std::shared_ptr<clients::SAM3Tracker> tracker_for(progress::ProgressContext& ctx);
};

}  // namespace tsy::masktrack
