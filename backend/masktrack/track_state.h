#pragma once
// The state of one call of track_segmentation_layers: the session, the job's range, the
// frame states of every instance, the planned passes and the pass and layer the track is
// at. The track's local operations are methods of this one record, so that each reads the
// values the fields hold when it is called and what one changes is seen at once by the
// track and by every other. A restart of the track (after the card ran short of memory,
// or for the walk of the corrections a session left out) makes a new record; only the
// session's fields and what lies in the in-flight folder carry over.
//
// Frames are 0-based frame indices of the clip; only _disk turns one into the number the
// operator sees. Layer and tracker object ids are whole numbers; the pair (layer id,
// tracker object id) keys every per-instance map. Everything here runs on the thread that
// runs the track (the frame-mask handler on the thread the tracker client calls it on,
// during a propagation) and locks nothing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/masktrack/sam3_session_budget.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/jobs/progress.h"
#include "backend/masktrack/track_writes.h"
#include "backend/masktrack/masktrack.h"
#include "backend/promptbench/session.h"

namespace tsy::masktrack {

using FrameSet = std::set<std::int64_t>;
// (layer id, tracker object id).
using InstanceKey = std::pair<std::int64_t, std::int64_t>;
// One instance's plan: its segments in the order planned; empty when it needs no pass.
using Plan = std::vector<continue_plan::Segment>;
// Layer id to the tracker object ids of that layer that share one plan.
using Members = std::map<std::int64_t, std::set<std::int64_t>>;
// (x0, y0, x1, y1) in the frame's normalised coordinates.
using NormBox = std::array<double, 4>;

// The arguments of one call of the per-instance prompt builder, kept until the sequence
// is consumed.
struct PromptArgsRequest {
    promptbench::LayerPtr layer{};
    std::int64_t primary_oid = 0;
    promptbench::ObjectPtr primary_meta{};
    std::int64_t window_start = 0;
    std::int64_t window_end = 0;
    std::optional<std::int64_t> anchor_frame = std::nullopt;
    std::optional<std::string> direction = std::nullopt;
    // Frame index to whether the keyframe there founded the instance; the builder fills it.
    std::shared_ptr<std::map<std::int64_t, bool>> founders{};
};

class TrackRunState;

// The add_prompt argument maps of one instance, made only when the caller asks for them.
class PromptArgsSequence {
public:
    PromptArgsSequence(TrackRunState& state, PromptArgsRequest request)
        : state_(&state), request_(std::move(request)) {}
    const PromptArgsRequest& request() const { return request_; }
    // Runs the builder; defined inline so that nothing refers to it until it is asked for.
    inline std::vector<Json> collect();

private:
    TrackRunState* state_;
    PromptArgsRequest request_;
};

// The keyword arguments of the prompt builder's entry.
struct PromptArgsOptions {
    std::int64_t window_start = 0;
    std::int64_t window_end = 0;
    std::optional<std::int64_t> anchor_frame = std::nullopt;
    std::optional<std::string> direction = std::nullopt;
    std::shared_ptr<std::map<std::int64_t, bool>> founders{};
};

class TrackRunState {
public:
    // ---- arguments and values fixed at the start of a call ----
    // The service the track runs on (the previews of an anchor, the mask publishing).
    SegmentationMixin* service = nullptr;
    // The session the track was called with; the call owns it while it runs.
    promptbench::Promptbench* session = nullptr;
    // The job context in use (the caller's, or the one the track made).
    progress::ProgressContext* ctx = nullptr;
    std::filesystem::path masks_base_dir{};
    std::filesystem::path frames_dir{};
    double threshold = 0.5;
    // The clip's first disk number: frame index 0 on disk.
    std::int64_t start_frame = 0;
    std::optional<bool> frame_margin{};
    // The normalised direction of the call.
    std::string track_direction = "bidirectional";
    std::string track_mode = "continue";
    // The job's effective range (inclusive frame indices) and the range it asked for.
    std::int64_t start = 0;
    std::int64_t end = -1;
    std::int64_t requested_start = 0;
    std::int64_t requested_end = -1;
    // True while the job restarts itself; false on a fresh click.
    bool _resume_keys_seed = false;
    // A restarted track's anchor frames to redo, by tracker object id; none otherwise.
    std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> _only_anchors{};
    // The session's run id, normalised and written back, and the prompt-mask roots.
    std::string run_id{};
    std::string _server_masks{};
    std::filesystem::path _server_prompts_root{};
    std::filesystem::path _local_prompts_root{};
    // The warnings of this call, in the order given (_warn appends).
    std::vector<std::string> _warnings{};
    // The job's write filter; none when the job writes every mask.
    std::optional<track_writes::TrackWrites> _writes{};
    // The run's in-flight folder: receives the streamed masks and the saved write filter.
    std::filesystem::path _inflight_dir{};
    // Layer ids whose instances were reconciled with a split anchor in this run.
    std::set<std::int64_t> reconciled_layers{};

    // ---- frame states and plans, made before the passes ----
    std::vector<promptbench::LayerPtr> standard_layers{};
    std::set<std::int64_t> _batch_ids{};
    std::vector<promptbench::LayerPtr> _outsiders{};
    // Each layer's frames that hold a mask, by layer id.
    std::map<std::int64_t, FrameSet> coverage_by_layer{};
    std::map<InstanceKey, FrameSet> settled_by_instance{};
    std::map<InstanceKey, FrameSet> stale_by_instance{};
    static constexpr int MAX_OBJECTS_PER_BATCH = 16;
    // In the order planned.
    promptbench::OrderedMap<InstanceKey, Plan> plan_by_instance{};
    // For the instance being planned: its start frames over the whole clip (resume
    // checkpoints left out), and under _only_anchors its anchor frames to redo.
    FrameSet owners{};
    FrameSet wanted{};
    // Plan to the instances sharing it, in the order of plan_by_instance.
    std::vector<std::pair<Plan, Members>> plan_groups{};
    // The passes, in the order they run.
    std::vector<detail::TrackRun> runs{};
    std::size_t n_runs = 0;
    std::size_t run_idx = 0;
    promptbench::OrderedMap<InstanceKey, promptbench::LayerPtr> newborn_unplanned{};
    std::set<InstanceKey> ridden_newborns{};
    // Layer id to its member tracker object ids (its own id alone when it lists none).
    std::map<std::int64_t, std::vector<std::int64_t>> _members_by_layer{};

    // ---- the current pass ----
    std::optional<detail::TrackRun> run{};
    std::string run_direction{};
    std::int64_t seg_start = 0;
    std::int64_t seg_end = -1;
    // The layer of the pass whose instances are being registered.
    promptbench::LayerPtr layer{};
    // Its instances that take part, in layer_instances order.
    std::vector<promptbench::ObjectPtr> instances{};
    std::vector<promptbench::LayerPtr> batch_layers{};
    std::vector<std::pair<std::int64_t, std::int64_t>> run_ranges{};
    std::vector<promptbench::LayerPtr> _deferred{};
    std::int64_t _first_pass_work = 0;
    std::int64_t batch_work = 0;
    progress::ProgressBar* track_bar = nullptr;
    // The current object's memory readings of its prompt answers.
    std::vector<sam3_session_budget::PromptVram> _read{};
    // Frame index to the resume direction of the pass's resume keys.
    std::map<std::int64_t, std::optional<std::string>> resume_directions_in_batch{};
    // One entry per prompt the server answered.
    std::vector<std::int64_t> prompt_frames_in_batch{};
    // Ids of the layers prompted in the pass.
    std::vector<std::int64_t> prompted_in_batch{};
    bool batch_propagated = false;
    // Per pass: the frames each instance published, the walked frames, and the (layer id,
    // frame index) pairs whose composite publish failed.
    std::map<InstanceKey, FrameSet> run_published{};
    FrameSet run_walked{};
    std::set<std::pair<std::int64_t, std::int64_t>> _failed_publishes{};
    // Published frames whose stamps are not written yet: the record is written every few
    // frames, not on each, and the pass's close stamps whatever is left.
    std::map<InstanceKey, FrameSet> _unstamped{};
    std::size_t _unstamped_count = 0;
    void _stamp_published();

    // ---- what the close-up pass still owes ----
    // The plate (width, height) while the job's close-up pass (small objects followed again
    // in cropped windows) is still to come after its first passes; none when no such pass
    // follows, and then no stamp owes anything.
    std::optional<std::pair<int, int>> _close_up_plate{};
    // Layer id to the frames this job (its restarts included) stamped as owed to its
    // close-up pass: its own debt, which that pass pays.
    std::map<std::int64_t, FrameSet> _owed_stamped{};
    // Of the frames of a layer stamped now (published, found empty, by object), those the
    // close-up pass may still make again, noted in _owed_stamped: on a layer it can follow
    // (one object), every frame where the object is small or has no box. The pass itself
    // judges stretches; a frame owed here and left alone by it is settled when it ends.
    // With `own` false the frames are another job's debt (masks salvaged from a job that
    // never finished) and are not noted.
    track_record::ObjectFrames _close_up_owes(std::int64_t layer_id, const track_record::ObjectFrames& published,
                                              const track_record::ObjectFrames& empty, bool own = true);
    // _close_up_owes as the stamp writers take it.
    track_record::OwedFrames _close_up_owed_of(bool own = true);

    // ---- what the frame-mask handler fills ----
    // Frame index as the message carries it, to the confidences in message order.
    std::map<Json, std::vector<double>> _confidence_map{};
    // Layer id to the union box of its streamed boxes.
    std::map<std::int64_t, NormBox> _layer_bbox_acc{};
    // Layer id to frame index to the union box of that frame.
    std::map<std::int64_t, std::map<std::int64_t, NormBox>> _layer_bbox_frames{};
    std::map<std::int64_t, FrameSet> streamed_frames_by_layer{};
    std::map<std::int64_t, FrameSet> run_streamed_frames_by_layer{};

    // ---- the end of a track ----
    std::set<std::int64_t> fresh_layer_ids{};
    std::set<std::int64_t> layers_with_masks{};
    std::set<std::int64_t> completed_layer_ids{};
    std::vector<promptbench::LayerPtr> tracked_now{};
    std::vector<promptbench::LayerPtr> skipped_now{};
    std::int64_t n_layer_masks = 0;

    // ---- record keys and continue starts ----
    // The record keys this job stamps the object's frames with: its keys as they stood
    // when the job started, less those of corrections the job left out of its sessions.
    Json _record_keys(std::int64_t oid) const;
    // The frames of lo..hi on which a continue may start a pass of the layer (of the given
    // instances only, when given), ascending. Resume checkpoints qualify only while the
    // job restarts itself, and never with checkpoints false.
    std::vector<std::int64_t> _continue_start_frames(const promptbench::Layer& layer, std::int64_t lo,
                                                     std::int64_t hi,
                                                     const std::optional<std::set<std::int64_t>>& obj_ids = std::nullopt,
                                                     bool checkpoints = true) const;

    // ---- lookups between tracker objects and layers ----
    std::int64_t _layer_for_obj_id(std::int64_t oid) const;
    std::vector<std::int64_t> _members_for_layer(std::int64_t layer_id) const;
    std::vector<promptbench::ObjectPtr> _layer_secondaries(const promptbench::Layer& layer) const;

    // ---- frame states ----
    // The frames every instance of the layer has settled.
    FrameSet _layer_settled(const promptbench::Layer& layer) const;
    std::int64_t _settled_count(const std::vector<promptbench::LayerPtr>& layers) const;
    // The frames any instance of the layer (a departed member included) holds stale.
    FrameSet _layer_stale(const promptbench::Layer& layer) const;
    // Tracker object id to the corrective frames a session left out, ascending.
    std::map<std::int64_t, std::vector<std::int64_t>> _left_out() const;
    // Whether `meta`, an instance of `layer`, takes part in `run`; records newborns.
    bool _takes_part(const promptbench::ObjectMeta& meta);

    // ---- texts for the operator ----
    static std::vector<std::string> _layer_inherit_texts(const promptbench::ObjectMeta& primary_meta);
    static std::string _layer_label(const promptbench::Layer& layer);
    static std::string _preview_texts(const std::vector<std::string>& texts);
    std::int64_t _disk(std::int64_t frame_idx) const;
    void _warn(const std::string& msg);

    // ---- prompt masks and frame images ----
    std::filesystem::path _server_prompt_path(std::int64_t layer_id, std::int64_t obj_id, std::int64_t frame_idx) const;
    // (local path, server path).
    std::pair<std::filesystem::path, std::filesystem::path> _prompt_mask_paths(std::int64_t layer_id,
                                                                               std::int64_t obj_id,
                                                                               std::int64_t frame_idx) const;
    bool _prompt_mask_on_disk(std::int64_t layer_id, std::int64_t oid, std::int64_t frame_idx,
                              const promptbench::Keyframe& kf) const;
    // The mask-availability test of one layer, its id fixed now.
    promptbench::Promptbench::MaskTest mask_available_for(std::int64_t layer_id) const;
    // Frame index to the prompt-mask path each keyframe claims, as stored.
    std::map<std::int64_t, std::string> _prompt_masks_for_layer(const promptbench::Layer& layer) const;
    std::optional<std::filesystem::path> _find_frame_image(const std::filesystem::path& fdir,
                                                           std::int64_t frame_num) const;
    // The entry of the per-instance prompt builder: keeps its arguments and runs nothing.
    PromptArgsSequence _prompt_args_for_instance(const promptbench::LayerPtr& layer, std::int64_t primary_oid,
                                                 const promptbench::ObjectPtr& primary_meta,
                                                 const PromptArgsOptions& options);

    // ---- run planning ----
    // Groups the instances of plan_by_instance by plan (in its order, empty plans left
    // out) into plan_groups.
    void group_plans();
    // Cuts one plan shared by `members` into passes appended to `runs`.
    void _plan_runs(const Plan& plan, const Members& members);
    Plan _newborn_plan(const promptbench::Layer& layer, std::int64_t oid) const;
    // Plans the queued newborns, last in first out; how many got passes.
    int _plan_newborns();
    // Under _only_anchors: the segments anchored on a wanted frame or on a frame the
    // instance does not own.
    Plan restart_filter(const Plan& plan) const;
    // "forward 10-99 from keyframe 10", "forward 0-39 (no keyframe to start from)".
    static std::string describe_segment(const continue_plan::Segment& segment);
    static std::string describe_plan(const Plan& plan);
    // The frames of all passes (a pass of no frame counts as one).
    std::int64_t run_work() const;

    // ---- pass selection expressions ----
    static std::int64_t left_out_walk_limit(const std::map<std::int64_t, std::vector<std::int64_t>>& left);
    std::set<std::string> _outside_uids() const;
    std::set<std::int64_t> _outside_objs() const;
    // The frames of run_ranges (a range that ends before it starts counts 0).
    std::int64_t pass_work() const;
    std::set<std::int64_t> _deferred_oids() const;
    // The obj_ids of the pass split off for the deferred layers.
    std::optional<std::set<std::int64_t>> deferred_obj_ids() const;
    // The instances of the current layer that are newborns of the session (when the pass
    // names its instances); added to ridden_newborns.
    void note_riding_newborns();
    // Records the current layer's members in _members_by_layer.
    void record_members(const promptbench::Layer& layer);
    // The peak demand of the current object's readings, logged.
    void log_object_peak(std::int64_t obj_id) const;
    // The pass's resume keys that are not among its prompted frames, ascending.
    std::vector<std::int64_t> _resume_outside() const;
    // The box of a frame after a streamed box: the streamed one, or both's union.
    static NormBox widen_box(const std::optional<NormBox>& current, const NormBox& streamed);
    static NormBox box_of(const Json& bbox);
    std::string failed_pass_layer_names() const;
    // "Tracking failed (pass i/n, layers: ...): reason", and the error log line.
    std::string failed_pass_text(const std::exception& error) const;
    void note_fresh_layers();
    // Removes from the session's newborns each ridden newborn no later pass takes.
    void retire_newborns();
    // Appends {"direction", "layer_ids"} of the completed layers to the session.
    void note_cleared_checkpoints();
    std::string summary_text() const;

    // The body of the per-instance prompt builder (defined with the prompt code).
    std::vector<Json> _prompt_args_body(const PromptArgsRequest& request);

    // ==== declarations of the prompt, frame-mask, anchor and split code follow ====

    // streamed-mask handling
    // The tracker client's on_frame_mask: records the message's confidence, boxes and
    // streamed frame; drops a mask the job may not write; else publishes it at once into
    // the raw member store and its layer frame (a failed publish is queued in
    // _failed_publishes for replay) and hands it to the job context.
    void _handle_frame_mask(const Json& data);
    // end of streamed-mask handling

    // ---- prompts, anchors and instance split ----
    // Whether the two paths name one file on disk (links followed; letter case counts here).
    bool _same_disk_path(const std::filesystem::path& left, const std::filesystem::path& right) const;
    // One instance's prompt mask on one frame: both paths, whether the local one can be
    // handed to the server (staged from the server's file when only that one stands), and
    // the damaged files that were put out of the way on the way.
    struct PromptMaskCurrency {
        std::filesystem::path local{};
        std::filesystem::path server{};
        bool current = false;
        std::vector<std::filesystem::path> damaged{};
    };
    PromptMaskCurrency _ensure_current_prompt_mask(std::int64_t layer_id, std::int64_t obj_id, std::int64_t frame_idx);
    // The first argument set on the current pass's anchor frame; none without one.
    std::optional<Json> anchor_prompt_args(const std::vector<Json>& sets) const;
    // Turns a keyframe of texts, pins or a box into its anchor mask through the one-frame
    // segmentation, and claims it; a search that finds several objects splits the layer.
    // Must run while the service's GPU lock is free: the preview takes it.
    void _materialize_anchor_for_kf(const promptbench::Layer& layer, std::int64_t primary_oid,
                                    promptbench::ObjectMeta& primary_meta, std::int64_t kf_idx,
                                    promptbench::Keyframe& kf, const std::string& stage_prefix = "");
    // Detection 0 to the primary, detection i to the layer's secondary i - 1 (reused before
    // one is made); the union stays the layer's anchor mask.
    void _split_anchor_into_instances(const promptbench::Layer& layer, promptbench::ObjectMeta& primary_meta,
                                      std::int64_t kf_idx, const Json& result);
    // Removes the secondaries past the current answer's detections from the session (no
    // file is deleted).
    void _retire_surplus_instances(const promptbench::Layer& layer, std::int64_t detections);
    // The distinct segments planned for the layer's instances, in first-seen order.
    Plan _layer_plan(const promptbench::Layer& layer) const;
    // ---- end of prompts, anchors and instance split ----
};

namespace detail {
// The record keys of an instance, from its keyframes.
Json instance_keys_of(const promptbench::ObjectMeta& meta);
}  // namespace detail

inline std::vector<Json> PromptArgsSequence::collect() { return state_->_prompt_args_body(request_); }

}  // namespace tsy::masktrack
