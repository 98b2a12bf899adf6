#pragma once
// The segmentation session of one open project: the operator's layers and one-level
// folders, the registry of segmentation instances behind them, the id counters of the one
// id space that layers and instances share, the selection, the change notifier, and the
// outcome of the last tracking run. The session is read from and written to the record
// under the project file's key "promptbench".
//
// Ownership: the session owns its layers and instances through shared pointers, so that a
// pipeline holding one record keeps it alive and a record handed from a remote copy stays
// the same object. The session owns its notifier and is therefore not copyable; clone()
// makes an explicit deep copy with a notifier of its own. Nothing here locks: the session
// is used from one thread at a time.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/records.h"

namespace tsy::promptbench {

using ObjectPtr = std::shared_ptr<ObjectMeta>;
// Instances by id, in insertion (or stored) order.
using ObjectMap = OrderedMap<std::int64_t, ObjectPtr>;

// A layer argument: the record itself, its shared handle, or its object_id. An id is
// resolved with get_layer; a record is used as it is.
class LayerRef {
public:
    LayerRef(const Layer& layer) : layer_(&layer) {}  // NOLINT: implicit on purpose
    LayerRef(const LayerPtr& layer) : layer_(layer.get()) {}  // NOLINT
    LayerRef(std::int64_t object_id) : id_(object_id) {}  // NOLINT

    const Layer* record() const { return layer_; }
    const std::optional<std::int64_t>& id() const { return id_; }

private:
    const Layer* layer_ = nullptr;
    std::optional<std::int64_t> id_{};
};

// The authored fields of a session (those that the record saves and equality compares),
// for construction with designated initialisers.
struct PromptbenchFields {
    LayerList layers{};
    std::int64_t current_frame = 0;
    std::optional<std::int64_t> active_layer_id{};
    std::optional<std::int64_t> in_point{};
    std::optional<std::int64_t> out_point{};
    std::int64_t next_object_id = 1;
    std::int64_t next_sam3_obj_id = 1;
    // Normalised at construction: an id that is not 8 to 32 hex digits is replaced.
    std::string run_id = new_run_id();
    ObjectMap objects{};
};

// ---- options of the operations that take named arguments ----

struct MoveLayersOptions {
    // The folder to drop into; none moves the layers to the top level.
    std::optional<std::int64_t> target_group_id = std::nullopt;
    // The row to insert before.
    std::optional<std::int64_t> before_id = std::nullopt;
};

struct TrackableOptions {
    // Only layers that hold at least one keyframe.
    bool require_prompts = false;
};

struct ClearCheckpointsOptions {
    // "forward" or "backward" (trimmed, any case); none, empty or "bidirectional" match all.
    std::optional<std::string> direction = std::nullopt;
    // None: every layer.
    std::optional<std::vector<std::int64_t>> layer_ids = std::nullopt;
};

struct FootprintOptions {
    // Leave out layers whose own lock is set.
    bool respect_locked = true;
};

struct MergePurposeOptions {
    // Compared exactly as given; "user" (or empty) never reuses a record.
    std::string merge_purpose = std::string(MERGE_PURPOSE_USER);
};

struct AddMergedLayerOptions {
    std::optional<std::filesystem::path> masks_dir = std::nullopt;
    std::optional<std::vector<std::int64_t>> source_layer_ids = std::nullopt;
    std::optional<std::string> color = std::nullopt;
    // The id reserve_merged_layer_id handed out. Refused when another live layer holds it.
    std::optional<std::int64_t> explicit_object_id = std::nullopt;
    std::string merge_purpose = std::string(MERGE_PURPOSE_USER);
};

struct RemoteMergeOptions {
    // The track hand-off record that came with a track job's result.
    std::optional<Json> track_runtime = std::nullopt;
    // The clip root of the live session's clip. A remote layer's masks and alpha folders
    // are bound only when they lie inside it; without a clip root none is bound.
    std::optional<std::filesystem::path> clip_root = std::nullopt;
};

// A remote layer whose result was not taken, and why.
struct RefusedRemoteLayer {
    std::int64_t object_id = 0;
    std::string reason{};
    bool operator==(const RefusedRemoteLayer&) const = default;
};

struct RemoteMergeResult {
    // Ids of the remote layers appended to the live session, in remote order.
    std::vector<std::int64_t> added{};
    // Ids of matched live layers whose output folders or source changed.
    std::vector<std::int64_t> changed{};
    // Remote layers refused (stale identity, uid clash): their results are lost, so the
    // caller must not report the job as a full success.
    std::vector<RefusedRemoteLayer> refused{};
    // Folders the job named outside the clip root, left unbound: (layer id, folder text).
    std::vector<std::pair<std::int64_t, std::string>> unbound_dirs{};
    // New remote layers and instances whose ids the live session had handed out since the
    // copy was sent, and the fresh ids they took: (id in the copy, id now).
    std::vector<std::pair<std::int64_t, std::int64_t>> renumbered_layers{};
    std::vector<std::pair<std::int64_t, std::int64_t>> renumbered_instances{};
    bool complete() const { return refused.empty() && unbound_dirs.empty(); }
};

class Promptbench {
public:
    explicit Promptbench(PromptbenchFields fields = {});

    Promptbench(const Promptbench&) = delete;
    Promptbench& operator=(const Promptbench&) = delete;
    Promptbench(Promptbench&&) = default;
    Promptbench& operator=(Promptbench&&) = default;

    // ---- the session record (fields 1 to 9 are saved and compared) ----
    LayerList layers{};
    std::int64_t current_frame = 0;
    std::optional<std::int64_t> active_layer_id{};
    std::optional<std::int64_t> in_point{};
    std::optional<std::int64_t> out_point{};
    std::int64_t next_object_id = 1;
    std::int64_t next_sam3_obj_id = 1;
    std::string run_id{};
    ObjectMap objects{};

    // ---- in memory only ----
    std::map<std::int64_t, double> confidence_map{};
    // Never null (a moved-from session aside); a new notifier per session.
    std::unique_ptr<SessionNotifier> notifier = std::make_unique<SessionNotifier>();
    std::set<std::int64_t> selected_layer_ids{};
    std::optional<std::int64_t> selection_anchor{};

    // ---- outcome of the last tracking run (travels as the track hand-off record) ----
    // Resume-checkpoint records: "layer_id", "obj_id", "frame_index", "mask_path", "direction".
    std::vector<Json> _resume_checkpoints{};
    std::optional<Json> _partial_track_stop{};
    std::int64_t _partial_track_masks_saved = 0;
    std::vector<Json> _vram_rollovers{};
    OrderedMap<std::int64_t, std::set<std::int64_t>> _track_lost_frames{};
    // Tracking-planner caches.
    std::set<std::pair<std::int64_t, std::int64_t>> _newborn_objects{};
    std::map<std::int64_t, Json> _track_record_keys{};
    std::map<std::int64_t, std::set<std::int64_t>> _track_unapplied_corrections{};
    // Each layer's box list as the tracking run handed it over (its items unconverted).
    OrderedMap<std::int64_t, Json> _track_layer_bboxes{};
    // One map per clearing of resume checkpoints during the run: "direction", "layer_ids".
    std::vector<Json> _track_checkpoints_cleared{};

    // Keys of the record read that this format does not know, and its version.
    CarriedKeys carried{};

    // ---- record and JSON round trip (session_record.cpp) ----
    // A deep copy with a new notifier: new layer and instance records, each layer's mirror
    // holding the copied keyframes of its own copied instances.
    Promptbench clone() const;
    Json to_dict() const;
    // Refuses a record below MIN_SUPPORTED_SESSION_VERSION (ValueError); drops orphan
    // instances; raises the counters past the ids in use; fills the mirrors.
    static Promptbench from_dict(const Json& d);
    // The project file's key that holds the session.
    static constexpr const char* PROJECT_KEY = "promptbench";
    // The session a project document holds under PROJECT_KEY; none when it holds none.
    static std::optional<Promptbench> stored_in(const Json& project_doc);
    // The same, a record that cannot be read refused with ValueError naming `file` (the
    // project file) and the member.
    static std::optional<Promptbench> stored_in(const Json& project_doc, const std::filesystem::path& file);
    // A fresh run id, stored and returned.
    std::string begin_new_run();
    // Fields 1 to 9.
    bool operator==(const Promptbench& other) const;
    static const std::vector<std::string_view>& field_names();
    Json owned_dict() const;
    // What the plate queries read of this session.
    SessionView view() const;

    // ---- layers and instances (session_layers.cpp) ----
    LayerPtr create_layer(const std::string& name, std::optional<std::string> color = std::nullopt);
    ObjectPtr allocate_object(const std::string& label, std::int64_t origin_frame,
                              std::string_view origin_kind = ObjectOrigin::TEXT,
                              std::optional<std::int64_t> parent_layer_id = std::nullopt);
    bool remove_object(std::int64_t sam3_obj_id);
    std::string _allocate_layer_color(std::int64_t obj_id = 0) const;
    LayerPtr get_layer(std::int64_t object_id) const;
    // A text of decimal digits is accepted; a value that is not a number finds nothing.
    LayerPtr get_layer(const Json& object_id) const;
    LayerPtr get_active_layer() const;
    // The record behind a layer argument; null when an id names no layer.
    const Layer* resolve_layer(const LayerRef& layer) const;
    Layer* resolve_layer(const LayerRef& layer);

    // ---- keyframe mirror (session_layers.cpp) ----
    void sync_objects_to_layers();
    void sync_layers_to_objects();

    // ---- names (session_layers.cpp) ----
    std::set<std::string> taken_layer_names(std::optional<std::int64_t> exclude_id = std::nullopt) const;
    std::string unique_name(const std::string& base, std::optional<std::int64_t> exclude_id = std::nullopt) const;
    std::string resolve_name(const std::string& name, std::optional<std::int64_t> exclude_id = std::nullopt) const;
    std::optional<std::string> name_refusal(const std::string& name,
                                            std::optional<std::int64_t> exclude_id = std::nullopt) const;

    // ---- duplication (session_layers.cpp) ----
    // (source id, copy) pairs: the record asked for first, then a folder's children.
    std::vector<std::pair<std::int64_t, LayerPtr>> duplicate_layer(std::int64_t object_id,
                                                                  std::optional<std::string> name = std::nullopt);

    // ---- folders, display order and moves (session_folders.cpp) ----
    // A record, or an id that names a folder header.
    bool is_group(const LayerRef& layer) const;
    LayerList group_children(std::int64_t group_id) const;
    LayerPtr create_group(const std::string& name = "", const std::vector<std::int64_t>& member_ids = {},
                          std::optional<std::string> color = std::nullopt);
    bool add_to_group(std::int64_t layer_id, std::int64_t group_id);
    bool remove_from_group(std::int64_t layer_id);
    bool ungroup(std::int64_t group_id);
    LayerList layer_display_order() const;
    void _normalize_group_order();
    bool move_layers(const std::vector<std::int64_t>& layer_ids, const MoveLayersOptions& options = {});
    bool move_group(std::int64_t group_id, std::optional<std::int64_t> before_id = std::nullopt);

    // ---- selection, visibility and track scope (session_selection.cpp) ----
    std::set<std::int64_t> expand_selection(const std::set<std::int64_t>& ids) const;
    LayerList selected_layers_in_order() const;
    LayerPtr active_layer_in_selection() const;
    LayerPtr active_selected_layer() const;
    std::vector<std::int64_t> selected_contract_ids() const;
    bool effective_visible(const Layer& layer) const;
    bool effective_locked(const Layer& layer) const;
    LayerList visible_layers() const;
    std::set<std::int64_t> exportable_layer_ids() const;
    LayerList trackable_layers(const TrackableOptions& options = {}) const;
    bool track_scope_is_selection() const;
    bool layer_has_prompts(const LayerRef& layer) const;

    // ---- deletion helpers (session_selection.cpp) ----
    std::vector<deletion::LayerFootprint> deletion_footprint(const std::vector<std::int64_t>& layer_ids,
                                                             const FootprintOptions& options = {}) const;
    std::pair<std::set<std::string>, std::set<std::int64_t>> live_bounds_excluding(
        const std::vector<std::int64_t>& layer_ids) const;
    bool _delete_layer_record(std::int64_t object_id);

    // ---- resume checkpoints, crop boxes and effect regions (session_checkpoints.cpp) ----
    std::int64_t apply_resume_checkpoints(const std::vector<Json>& records);
    std::int64_t clear_resume_checkpoints(const ClearCheckpointsOptions& options = {});
    bool set_layer_crop_boxes(std::int64_t object_id, const std::map<std::int64_t, Box>& boxes);
    // Lenient form: a JSON object from frame (decimal text) to four numbers or numeric texts;
    // malformed and degenerate boxes are skipped, a key that is not an integer raises.
    bool set_layer_crop_boxes(std::int64_t object_id, const Json& boxes);
    bool update_layer_crop_boxes(std::int64_t object_id, const std::map<std::int64_t, Box>& boxes);
    bool clear_layer_crop_boxes(std::int64_t object_id);
    // An empty mask stands for none.
    bool record_anchor_mask(const LayerRef& layer, std::int64_t frame_index, const cv::Mat& mask_np,
                            KeyframePtr keyframe = nullptr);
    bool restore_frame_crop_box(const LayerRef& layer, std::int64_t frame_index, const cv::Mat& mask_np = cv::Mat());
    bool _record_mask_crop_box(const Layer& layer, std::int64_t frame_index, const cv::Mat& mask_np);
    std::vector<Box> resolve_effect_rects(const LayerRef& layer) const;
    OrderedMap<std::int64_t, Box> _union_crop_boxes(const std::vector<std::int64_t>& source_ids) const;

    // ---- merged layers, hand-off and remote results (session_merge.cpp) ----
    std::optional<std::int64_t> find_merged_layer_id(const std::vector<std::int64_t>& source_layer_ids,
                                                     const MergePurposeOptions& options = {}) const;
    std::optional<std::int64_t> reusable_merged_layer_id(const std::vector<std::int64_t>& source_layer_ids,
                                                         const MergePurposeOptions& options = {}) const;
    std::int64_t reserve_merged_layer_id(const std::vector<std::int64_t>& source_layer_ids,
                                         const MergePurposeOptions& options = {});
    LayerPtr add_merged_layer(const std::string& name,
                              std::optional<std::filesystem::path> alpha_dir = std::nullopt,
                              const AddMergedLayerOptions& options = {});
    std::vector<std::string> _source_uids(const std::vector<std::int64_t>& source_ids) const;
    void _inherit_from_sources(Layer& layer, const std::vector<std::int64_t>& source_ids) const;
    Json track_runtime_handoff() const;
    void apply_track_runtime_handoff(const Json& data);
    // Consumes `remote` (its records are taken over); null merges nothing.
    RemoteMergeResult merge_remote_result(Promptbench* remote, const RemoteMergeOptions& options = {});
    // The session record a project document holds under PROJECT_KEY, as stored; null when
    // it holds none.
    static Json stored_record(const Json& project_doc);
    // Puts a job's session back into the project document once the job has ended, whatever
    // its end: `started_from` is the record the job read at its start (stored_record), `job`
    // the session it worked on (consumed). When nobody changed the record meanwhile the
    // job's session is stored whole; otherwise the job's outcome is merged into the session
    // the document holds now, so that layers and keyframes authored while the job ran stay:
    // records left untouched since the start take the job's form, the rest goes through
    // merge_remote_result with the job's track hand-off, and the job's run id is kept
    // unless another one was stored meanwhile.
    static void put_job_session(Json& project_doc, const Json& started_from, Promptbench& job,
                                const std::optional<std::filesystem::path>& clip_root);

    // ---- Keyframes and prompts (session_keyframes*.cpp) ----
    // A layer's prompts live on the keyframes of its instances. The primary instance (the
    // first id of member_obj_ids) receives every prompt placed on the layer, and the
    // layer's own `keyframes` map mirrors the primary's map with the same records: every
    // operation here that creates a keyframe on a primary instance stores it in the mirror
    // too, and none stores a secondary instance's keyframe there. Records and maps handed
    // out are the live ones; lists are new on every call. An id that names no layer gives
    // the neutral answer each operation states.

    // One keyframe of a layer: the instance that holds it, its frame and the record.
    struct LayerKeyframe {
        std::int64_t obj_id = 0;
        std::int64_t frame_index = 0;
        KeyframePtr keyframe{};
    };
    // The pins in effect on a frame: points clamped to [0, 1] and labels 1 (plus) or 0.
    struct Pins {
        std::vector<std::array<double, 2>> points{};
        std::vector<std::int64_t> labels{};
        bool operator==(const Pins&) const = default;
    };
    // One pin of a layer: its keyframe's frame, its place in that keyframe's points, and
    // whether it is a plus pin.
    struct PinRow {
        std::int64_t frame_index = 0;
        std::int64_t index = 0;
        bool positive = false;
        bool operator==(const PinRow&) const = default;
    };
    // Whether the approved mask of one keyframe is there: (instance id, frame, keyframe).
    using MaskTest = std::function<bool(std::int64_t, std::int64_t, const Keyframe&)>;
    struct CorrectionsOptions {
        // Inclusive frame bounds; none leaves that side open.
        std::optional<std::int64_t> lo = std::nullopt;
        std::optional<std::int64_t> hi = std::nullopt;
        // Empty: approved_mask_on_disk.
        MaskTest mask_available{};
    };
    struct StampTrimapDoneOptions {
        // Inclusive frame bounds of the recompute; none leaves that side open.
        std::optional<std::int64_t> first = std::nullopt;
        std::optional<std::int64_t> last = std::nullopt;
        // The signature the recompute was made with; none stamps each frame's current one.
        std::optional<std::string> made_with = std::nullopt;
    };
    struct RecordTrimapCarryOptions {
        // Frames outside the run's stamps whose carried picture was composed anew.
        std::set<std::int64_t> republished{};
        // Names this publication; part of each republished frame's token.
        std::string publication{};
    };

    // -- layers, instances and keyframes (session_keyframes.cpp) --
    // Services the layer-management code calls:
    std::optional<std::int64_t> primary_obj_id(const LayerRef& layer) const;
    std::vector<ObjectPtr> layer_instances(const LayerRef& layer) const;
    // The first instance; logs a warning when the layer has several.
    ObjectPtr sole_instance(const LayerRef& layer) const;
    // Null when no instance has that id. An existing keyframe is returned unchanged.
    KeyframePtr get_or_create_keyframe(std::int64_t sam3_obj_id, std::int64_t frame_index,
                                       bool is_corrective = false);
    // The primary instance's keyframe (an instance is made for a layer without members),
    // stored in the mirror. ValueError "Layer <id> not found" for an unknown id;
    // std::logic_error when the primary id has no record (nothing changes).
    KeyframePtr get_or_create_keyframe_for_layer(const LayerRef& layer, std::int64_t frame_index,
                                                 bool is_corrective = false);
    // The operator's own key: neither a resume checkpoint nor empty.
    KeyframePtr authored_key_at(std::int64_t obj_id, std::int64_t frame_index) const;
    // Every keyframe of every instance (not the mirror), by frame and then instance id.
    std::vector<LayerKeyframe> iter_layer_keyframes(const LayerRef& layer) const;
    // Every frame that some instance holds a keyframe on, ascending.
    std::vector<std::int64_t> layer_keyframe_indices(const LayerRef& layer) const;
    // The primary instance's live map; else the mirror when it is not empty; else an
    // empty map that belongs to nothing.
    const KeyframeMap& _primary_keyframes(const LayerRef& layer) const;
    ObjectPtr instance(std::int64_t sam3_obj_id) const;
    // A further instance, appended to the layer's members. ValueError for an unknown id.
    ObjectPtr add_instance(const LayerRef& layer, const std::string& label = "", std::int64_t origin_frame = 0,
                           std::string_view origin_kind = ObjectOrigin::TEXT);
    // Removes the frame from every instance and the mirror; true when an instance lost a
    // keyframe (then keyframe_cleared goes out).
    bool delete_keyframe_for_layer(std::int64_t layer_id, std::int64_t frame_index);
    // The inclusive (start, end) of a run: the in and out points, or the whole clip,
    // clipped to the clip's frames; (0, -1) for a clip without frames.
    std::pair<std::int64_t, std::int64_t> get_effective_range(std::int64_t total_frames) const;

    // -- approved masks and corrections (session_keyframes_masks.cpp) --
    // The keyframe's mask path names an existing regular file.
    static bool approved_mask_on_disk(std::int64_t obj_id, std::int64_t frame_index, const Keyframe& kf);
    // The track record's signature of the keyframe; none for no keyframe.
    static std::optional<std::string> prompt_signature(std::int64_t frame_index, const Keyframe* kf);
    // Stamps the mask with the signature of the prompts it was rendered from (an empty
    // signature unstamps it).
    static void stamp_approved_mask(std::int64_t frame_index, Keyframe& kf, const std::optional<std::string>& signature);
    // An unstamped mask is trusted; a stamped one is current while its stamp matches.
    static bool approved_mask_is_current(std::int64_t frame_index, const Keyframe& kf);
    // Frames, ascending, where a non-empty correction (not a checkpoint) lacks a usable
    // approved mask.
    std::vector<std::int64_t> corrections_without_mask(const LayerRef& layer) const;
    std::vector<std::int64_t> corrections_without_mask(const LayerRef& layer, const CorrectionsOptions& options) const;

    // -- pins and pin levels (session_keyframes_pins.cpp) --
    // The one reader that decides which pins apply on a frame: those of the frame's own
    // keyframe (a null map holds none). Points with fewer than two coordinates are skipped.
    static Pins effective_pins_for_keyframes(const KeyframeMap* keyframes, std::int64_t frame_index);
    static std::vector<std::string> effective_pin_levels_for_keyframes(const KeyframeMap* keyframes,
                                                                       std::int64_t frame_index);
    // The one map a layer's pins are read from, moved and removed in: the sole instance's,
    // else the layer's own; an empty map for an unknown layer.
    const KeyframeMap& _pin_keyframes(const LayerRef& layer) const;
    std::vector<PinRow> layer_pin_rows(const LayerRef& layer) const;
    Pins layer_effective_pins(const LayerRef& layer, std::int64_t frame_index) const;
    std::vector<std::string> layer_effective_pin_levels(const LayerRef& layer, std::int64_t frame_index) const;
    // False when no instance has that id. The point is stored unclamped.
    bool add_keyframe_point(std::int64_t sam3_obj_id, std::int64_t frame_index, double x_norm, double y_norm,
                            bool positive, bool is_corrective = false, const LevelName& level = std::nullopt);
    bool set_layer_pin_position(const LayerRef& layer, std::int64_t frame_index, std::int64_t pin_index,
                                double x_norm, double y_norm, bool is_corrective = false);
    // Removes the pin that layer_pin_rows lists at (frame, index); the frame when its
    // keyframe changed, else empty.
    std::vector<std::int64_t> remove_layer_pin(const LayerRef& layer, std::int64_t frame_index,
                                               std::int64_t pin_index);

    // -- prompt summaries, search boxes and texts (session_keyframes_prompts.cpp) --
    // Distinct non-empty texts with the first frame each stands on, in walk order.
    std::vector<std::pair<std::int64_t, std::string>> layer_unique_texts(const LayerRef& layer) const;
    // {"text": n, "points": n, "box": n}, keys with a count of 0 left out.
    Json layer_prompt_counts(const LayerRef& layer) const;
    // The rectangles of the primary keyframes (resume checkpoints left out), by frame.
    std::vector<std::pair<std::int64_t, Box>> search_boxes(const LayerRef& layer) const;
    std::optional<Box> keyframe_search_box(const LayerRef& layer, std::int64_t frame_index) const;
    std::string keyframe_search_box_level(const LayerRef& layer, std::int64_t frame_index) const;
    // Four finite numbers (or numeric texts), clamped to [0, 1], corners ordered, each
    // extent at least 0.01; none otherwise. Never throws.
    static std::optional<Box> _normalize_search_box(const Json& bbox);
    // True when the frame's box changed; a box within 1e-7 of the current one changes
    // nothing. A moved box keeps its recorded level.
    bool set_search_box(const LayerRef& layer, std::int64_t frame_index, const Json& bbox,
                        bool is_corrective = false);
    // Removes the frame's box from every member instance.
    bool clear_search_box(const LayerRef& layer, std::int64_t frame_index);
    // The instance whose keyframe received the text; null when that keyframe held it.
    // ValueError "Layer <id> not found" for an unknown id.
    ObjectPtr add_text_to_layer(const LayerRef& layer, std::int64_t frame_index, const std::string& text);
    // Removes every occurrence of `text` (every text when none) on the frame.
    bool clear_text(const LayerRef& layer, std::int64_t frame_index,
                    const std::optional<std::string>& text = std::nullopt);

    // -- trimap marks and carry (session_keyframes_trimap.cpp) --
    std::vector<TrimapMark> trimap_marks(const LayerRef& layer, std::int64_t frame_index) const;
    bool add_trimap_mark(const LayerRef& layer, std::int64_t frame_index, TrimapMark mark);
    bool remove_trimap_mark(const LayerRef& layer, std::int64_t frame_index, std::int64_t index);
    // Takes the last mark off, else the carried picture: 1 or 0.
    std::int64_t undo_trimap_mark(const LayerRef& layer, std::int64_t frame_index);
    // The marks removed, plus 1 when a carried picture was taken off.
    std::int64_t clear_trimap_marks(const LayerRef& layer, std::int64_t frame_index);
    // The frames of note before the reset; done stamps stay.
    std::vector<std::int64_t> reset_trimap_marks(const LayerRef& layer);
    std::vector<std::int64_t> layer_trimap_mark_frames(const LayerRef& layer) const;
    std::string trimap_frame_signature(const LayerRef& layer, std::int64_t frame_index) const;
    // One of trimap_marks::STATE_NONE, STATE_PENDING, STATE_DONE, STATE_REMOVED.
    std::string_view trimap_marks_state(const LayerRef& layer, std::int64_t frame_index) const;
    std::vector<std::int64_t> trimap_marks_waiting(const LayerRef& layer) const;
    // The frames whose done stamp changed.
    std::vector<std::int64_t> stamp_trimap_marks_done(const LayerRef& layer);
    std::vector<std::int64_t> stamp_trimap_marks_done(const LayerRef& layer, const StampTrimapDoneOptions& options);
    // Frames with marks, a done stamp or a live carried picture, ascending.
    std::vector<std::int64_t> _trimap_frames_of_note(const Layer& layer) const;
    // The stored value: none, or the value limited to [0, 1].
    std::optional<double> set_soft_strength(const LayerRef& layer, std::optional<double> value);
    // The stored record itself, or null.
    TrimapCarry* trimap_carry(const LayerRef& layer);
    const TrimapCarry* trimap_carry(const LayerRef& layer) const;
    bool trimap_carried_on(const LayerRef& layer, std::int64_t frame_index) const;
    std::vector<std::int64_t> carried_trimap_frames(const LayerRef& layer) const;
    // Records a carry run; the frames whose carried token changed.
    std::vector<std::int64_t> record_trimap_carry(const LayerRef& layer, const std::map<std::int64_t, std::string>& stamps,
                                                  const std::set<std::int64_t>& answered,
                                                  const std::set<std::int64_t>& key_frames);
    std::vector<std::int64_t> record_trimap_carry(const LayerRef& layer, const std::map<std::int64_t, std::string>& stamps,
                                                  const std::set<std::int64_t>& answered,
                                                  const std::set<std::int64_t>& key_frames,
                                                  const RecordTrimapCarryOptions& options);
    // Removes the record; the frames that held a live carried picture.
    std::vector<std::int64_t> clear_carried_trimap_marks(const LayerRef& layer);
    // Takes every live carried picture off; the record stays.
    std::vector<std::int64_t> drop_carried_trimap_frames(const LayerRef& layer);
    bool _drop_carried_trimap_frame(Layer& layer, std::int64_t frame_index);
    // ---- end of keyframes and prompts ----

private:
    // A layer id free in both id spaces, taken from next_object_id (which moves past it).
    std::int64_t take_layer_id();
    // Emits and drops an ordinary failure of a listener; a stop request passes.
    template <class Sig, class... A>
    static void emit_quietly(const Sig& signal, A... args) {
        try {
            signal.emit(args...);
        } catch (const std::exception&) {
        }
    }
};

namespace detail {
// A crop box as stored: each value rounded to 5 places; none when x1 <= x0 or y1 <= y0
// (or a value is NaN).
std::optional<Box> normalised_crop_box(const Box& box);
}  // namespace detail

}  // namespace tsy::promptbench
