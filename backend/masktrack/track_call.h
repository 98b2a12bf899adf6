#pragma once
// One call of track_segmentation_layers: its options, and the object that carries the call
// from its entry to its exit. The call runs its stages in a fixed order, each a member
// function of TrackCall, and the stages hand each other their values through the members
// of that object and of the run state it owns (the resolver, the run id, the folders, the
// range, the planned passes, the tracker client, the write record, the counters).
//
// The stages after the entry and the working folders run inside one protected region:
// a restart request, a cancellation and any other failure each have their handler, in that
// order, and the clean-up runs last on every way out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/base/clip/deletion.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/jobs/progress.h"
#include "backend/clients/sam3_tracker.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_state.h"
#include "backend/promptbench/session.h"

namespace tsy::masktrack {

// Layer id to frame indices.
using LayerFrames = std::map<std::int64_t, std::set<std::int64_t>>;
// Tracker object id to frame indices, ascending.
using AnchorFrames = std::map<std::int64_t, std::vector<std::int64_t>>;

// What an inner call of the same job hands back to the call that made it: the layer
// bounds it measured and the frames the job has streamed so far. Filled at the end of
// each inner call; the correction passes read it between passes.
struct TrackJobOut {
    std::optional<LayerBounds> bounds{};
    std::optional<LayerFrames> streamed{};
    // The job's hold on its in-flight folder, kept from its first call to its last.
    std::shared_ptr<InflightOwner> inflight_owner{};
    // Layer id to the frames whose earlier masks a call of the job meant to make again and
    // had not yet when it stopped for a restart: the restart makes them again.
    std::map<std::int64_t, std::set<std::int64_t>> unmade{};
    // Layer id to the frames the job stamped as owed to its close-up pass: a restart pays
    // that debt itself, so it does not take them for work an earlier job left.
    std::map<std::int64_t, std::set<std::int64_t>> owed{};
    // What the job's first call made nothing for beside layers it did track, each layer
    // named with why: the job fails with it once its correction passes are done.
    std::vector<std::string> no_masks{};
};

// The options of one track call, in their order. The first four are required; the ones
// with a leading underscore are set only by the track when it calls itself (a restart
// after the card ran short of memory, or a correction pass), and their defaults describe
// a fresh job.
struct TrackOptions {
    promptbench::Promptbench* session = nullptr;
    std::filesystem::path frames_dir{};
    std::filesystem::path masks_base_dir{};
    std::int64_t total_frames = 0;
    // None: the call makes its own context.
    progress::ProgressContext* ctx = nullptr;
    // None or empty: "bidirectional". Normalised (trimmed, lower case) and checked.
    std::optional<std::string> track_direction = std::string("bidirectional");
    // None or empty: "continue". Normalised and checked like the direction.
    std::optional<std::string> track_mode = std::string("continue");
    double threshold = 0.5;
    // The disk number of frame index 0.
    std::int64_t start_frame = 0;
    bool vram_guard_enabled = true;
    std::optional<double> vram_guard_min_free_gb{};
    bool two_pass_crop = true;
    bool shared_memory = true;
    std::optional<bool> frame_margin{};
    // Restarts this job already made; 0 marks a fresh call.
    std::int64_t _vram_rollover_count = 0;
    std::optional<LayerBounds> _carry_bounds{};
    std::optional<LayerFrames> _carry_streamed{};
    // Tracker object id to the keyframe walks of the job's earlier calls.
    std::optional<std::map<std::int64_t, std::vector<Json>>> _carry_walks{};
    bool _run_crop_retrack = true;
    bool _apply_corrections = true;
    std::optional<AnchorFrames> _only_anchors{};
    std::shared_ptr<TrackJobOut> _job_out{};
    std::optional<LayerFrames> _job_streamed{};
};

namespace detail {
// The direction and the mode of a call as the track uses them: trimmed, lower case, the
// defaults for empty values. ValueError naming the value when one is not accepted.
std::string normalised_direction(const std::optional<std::string>& direction);
std::string normalised_mode(const std::optional<std::string>& mode);
// The work of the steps after the propagation: a tenth of the propagation's units rounded
// to the nearest whole number (halves to the even one), at least 1.
std::int64_t postprocess_work_for(std::int64_t inference_work);
}  // namespace detail

class TrackCall {
public:
    TrackCall(SegmentationMixin& service, TrackOptions options);
    TrackCall(const TrackCall&) = delete;
    TrackCall& operator=(const TrackCall&) = delete;

    // The whole call: the entry, the correction passes or the tracking stages.
    std::int64_t run();

    // ---- entry and correction passes ----
    // Normalises and checks the direction and the mode; sets the wipe flag.
    void check_arguments();
    // Drives the correction passes of a fresh job; their total.
    std::int64_t run_corrections();
    // The common options of one correction pass.
    TrackOptions correction_pass_options() const;
    // The tracking call: the working folders, then the protected region.
    std::int64_t track();

    // ---- working folders and run identity ----
    void prepare_folders();

    // ---- run state, job context and effective range ----
    // The containers of the call (before the protected region).
    void create_run_state();
    // The job context, the session brought up to date, the range (inside the region).
    void open_context();

    // ---- planning: start state, triage, anchor plans, run plan ----
    // The whole planning inside the protected region; a value when the track ends early.
    std::optional<std::int64_t> plan();
    void start_state();
    std::optional<std::int64_t> triage_layers();
    void plan_instances();
    std::optional<std::int64_t> plan_run_list();

    // ---- progress estimate and tracker wake-up ----
    void wake_tracker();
    // Clears the job's hand-off state; only on the first attempt of a fresh job.
    void reset_hand_off();

    // ---- tracked-window reset ----
    void reset_window();
    // The parts of `windows` that the planned passes of the layer cover.
    std::vector<std::pair<std::int64_t, std::int64_t>> within_planned_runs(
        const std::vector<std::pair<std::int64_t, std::int64_t>>& windows, std::int64_t layer_id) const;

    // ---- in-flight folders and write record ----
    void prepare_inflight();

    // ---- the pass loop (track_passes.cpp) ----
    void run_passes();

    // ---- after the passes (track_after.cpp) ----
    // Mask layout, records, summary, crop retrack and sync; the track's result.
    std::int64_t after_passes();

    // A layer the job was asked for made nothing while others did: `text` names each such
    // layer and why. The job that runs this call fails with it after its correction
    // passes; a call on its own fails at once. The masks of the other layers stay.
    void fail_for_unmade_layers(const std::string& text);
    // The verdict on the layers the first call of a job was asked for (track_after.cpp).
    void judge_found_nothing(bool others_current);

    // ---- exit handlers (track_exit.cpp) ----
    // A restart after the card ran short of memory; the restart's result.
    std::int64_t on_rollover(const detail::SAM3RolloverRequested& request);
    // Called inside the handler of a cancellation; the call rethrows the cancellation
    // afterwards unless the handler throws one of its own.
    void on_cancelled();
    // Called inside the handler of any other failure; rethrown afterwards likewise.
    void on_failure();
    // Runs last on every way out of the tracking call.
    void cleanup();

    // ---- lookups of the planning stages ----
    // The layer's mask folder under the working masks folder.
    std::filesystem::path layer_dir(const promptbench::Layer& layer) const;
    // The tracker object ids of the layer's instances, in instance order.
    std::vector<std::int64_t> instance_ids(const promptbench::Layer& layer) const;
    // The clip as a message names it: the job's clip name, else the masks folder.
    std::string clip_label() const;

    // ---- the call's values ----
    SegmentationMixin& service;
    TrackOptions options;
    // The run state the local operations share.
    TrackRunState st{};
    // The context the call made when the caller gave none.
    std::unique_ptr<progress::ProgressContext> own_ctx{};
    // How the call calls the track again (a correction pass, a restart): the service's
    // track_segmentation_layers.
    std::function<std::int64_t(const TrackOptions&)> call_track{};

    // Entry.
    bool _wipe = false;

    // Working folders and run identity.
    std::filesystem::path _server_masks{};
    std::vector<promptbench::LayerPtr> _identity_layers{};
    std::unique_ptr<net_localize::detail::IOResolver> _seg_res{};
    // The folders the track writes, held from the check on (their paths beside them).
    std::vector<std::filesystem::path> _held_paths{};
    std::vector<held_folder::Pin> _held_folders{};
    // Fails the track naming the first held folder whose path leads elsewhere now.
    void check_folders_in_place() const;

    // Run state.
    std::vector<promptbench::LayerPtr> visible_layers{};
    std::map<std::int64_t, std::vector<Json>> keyframe_walks{};
    std::optional<detail::TrackRun> active_run{};

    // Start state.
    bool _two_pass_on = false;
    std::int64_t _salvaged = 0;

    // Triage.
    std::vector<promptbench::LayerPtr> refused_layers{};
    std::vector<promptbench::LayerPtr> needs_track{};
    std::vector<promptbench::LayerPtr> already_done{};
    std::size_t n_objects = 0;

    // Run plan.
    std::vector<promptbench::LayerPtr> fully_covered{};
    std::set<std::int64_t> fully_covered_ids{};

    // Progress and tracker.
    std::int64_t frame_work = 0;
    std::int64_t inference_work = 0;
    std::int64_t postprocess_work = 0;
    std::int64_t crop_work = 0;
    std::int64_t total_work = 0;
    std::shared_ptr<progress::ProgressBar> bar{};
    std::shared_ptr<clients::SAM3Tracker> tracker{};

    // Window reset. The masks of the tracked window stay where they are while the passes
    // run: each is replaced when its new mask is published, and what the passes did not
    // make again goes only once the track has finished, so a cancelled, failed or killed
    // track leaves every frame it did not rewrite as it was.
    struct WindowFile {
        std::filesystem::path path{};
        std::int64_t frame_index = 0;
        file_identity::FileKey key{};
    };
    struct PendingClear {
        std::int64_t layer_id = 0;
        deletion::FramePlan plan{};
        std::vector<WindowFile> files{};
    };
    std::int64_t removed = 0;
    std::vector<std::filesystem::path> stuck{};
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> layer_ranges{};
    std::vector<PendingClear> pending_clear{};
    // Layer id to the frames of the window whose earlier masks are still the ones there.
    std::map<std::int64_t, std::set<std::int64_t>> unmade_frames() const;
    // After the passes: removes the window's earlier masks that no pass replaced.
    void clear_unmade_window();

    // In-flight folders and write record.
    std::filesystem::path _inflight_root{};
    // The job's hold on its in-flight folder; shared with the inner calls of the job.
    std::shared_ptr<InflightOwner> inflight_owner{};
    std::map<std::int64_t, std::int64_t> sam3_to_layer{};

    // ---- pass loop ----
    // One pass, in its order: the run start and the keyframe anchors, the video session,
    // the protected body (layers let in under the card budget, admitted, prompted; then
    // the propagation) and the close, which runs however the body ended.
    void start_run();
    void materialize_anchors();
    void open_session();
    void run_body();
    // The card holds no more objects: the layers from `pos` on go to a pass of their own.
    void split_run_at(std::size_t pos);
    // The admission of the current layer, then its objects' founders and prompts.
    void admit_layer();
    void seed_object(const promptbench::ObjectPtr& meta);
    void send_prompts(const promptbench::ObjectPtr& meta, const std::vector<Json>& steps, const Json& anchor_step,
                      const std::string& tag);
    // The resume keys and the anchor of the propagation; false when no layer took a prompt.
    bool prepare_propagation();
    void propagate_ranges();
    // Stamps the walked frames, closes the session and finishes the pass's section; then
    // raises what ended the body, if anything did.
    void close_run(std::exception_ptr body_error);
    // The bar the passes report on.
    progress::ProgressBar* pass_bar() const;

    std::string batch_label{};
    bool _forward_only = false;
    bool _backward_only = false;
    bool _offload = false;
    bool _trim_safe = false;
    std::string vid_sid{};
    // The card budget of the current session; made anew for each session.
    sam3_session_budget::ObjectBudget object_budget{std::nullopt};
    std::set<std::int64_t> approved_frames_in_batch{};
    bool layer_prompted = false;
    bool _needs_anchor = false;
    std::optional<std::int64_t> propagation_anchor_frame{};
    std::int64_t batch_done = 0;
    // ---- end of pass loop ----

    // ---- after the passes ----
    // The mask layout: obj-files organised out of the in-flight folder, composites written.
    std::int64_t n_moved = 0;
    std::int64_t n_unioned = 0;
    std::filesystem::path clip_root{};
    // The census of layer mask files over every visible layer of the session.
    std::set<std::string> mask_stems{};
    std::map<std::int64_t, std::int64_t> masks_on_disk_by_layer{};
    // The frames streamed for each layer over the whole job.
    LayerFrames _streamed_by_job{};
    // The summary shown at the end, and what the cropped retrack rewrote.
    std::string done{};
    std::optional<std::pair<int, int>> _plate{};
    bool _crop_offload = false;
    // Layer to the frames an earlier job of this run was to write and stopped before its
    // cropped pass: this job's cropped pass follows them closer too.
    std::map<std::int64_t, std::set<std::int64_t>> _crop_owed{};
    std::int64_t n_crop = 0;
    std::vector<promptbench::LayerPtr> _unwritten{};

    // The post-processing section's split between the two callbacks of the mask layout;
    // its last unit belongs to neither.
    struct LayoutSpans {
        std::int64_t organize_span = 0;
        std::int64_t union_offset = 0;
        std::int64_t union_span = 0;
        bool operator==(const LayoutSpans&) const = default;
    };
    static LayoutSpans layout_spans(std::int64_t postprocess_work);
    // The steps of after_passes(), in their order.
    void lay_out_masks();
    void write_track_records();
    // The summary, the cropped retrack, support manifests, the hand-back; the result.
    std::int64_t finish_track();
    // ---- end of after the passes ----

    // ---- exit handlers ----
    // The job context the exits report to: the one in use, else the caller's (none before
    // the call set one up).
    progress::ProgressContext* exit_ctx() const;
    // Commits the layer bounds streamed so far; they become what a restart carries.
    void commit_bounds_so_far();
    // Replays the failed publishes and keeps what the call tracked, with resume
    // checkpoints at each layer's boundary.
    void keep_partial_masks();
    // The body of on_rollover: restart, or give up with a cancellation.
    std::int64_t restart_after_stop(const Json& stop);
    // ---- end of exit handlers ----
};

}  // namespace tsy::masktrack
