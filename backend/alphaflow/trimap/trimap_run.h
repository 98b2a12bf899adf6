#pragma once
// The per-object trimap run: one call mattes the selected visible layers of a clip, one
// layer after the other, with one trimap engine on the matting host. One TrimapRun object
// is one call: it owns the run's state, its layer records and their analyses, and the
// functions the stages share (the layer analysis, the bar's planning and the progress
// reporters) are its members.
//
// Threads. The run works on the job's thread. The layer analysis runs on the read-ahead
// thread "matte-read-ahead" and reads masks on the "matte-mask" pool. Everything those
// threads read lies in one record, TrimapShared, which the run fills during its set-up and
// freezes (a pointer to const) before the read-ahead starts; nothing in it changes
// afterwards. The progress reporters run on the threads the host and the follow-up passes
// report from, while the job's thread waits for them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <map>
#include <set>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/trimap/mark_windows.h"
#include "backend/alphaflow/mask_summary.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/pass_marks.h"
#include "backend/alphaflow/trimap/run_marks.h"
#include "backend/alphaflow/summarise.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/queries.h"

namespace tsy::alphaflow::detail {

// A reporter of (done, total).
using Reporter = std::function<void(std::int64_t done, std::int64_t total)>;

// Keyed mask folders by layer id, in the order of the run's layers; a later layer of the
// same id replaces the folder and keeps the place.
class KeyedMasks {
public:
    void set(std::int64_t object_id, fs::path folder);
    const fs::path* find(std::int64_t object_id) const;
    bool contains(std::int64_t object_id) const { return find(object_id) != nullptr; }
    const std::vector<std::pair<std::int64_t, fs::path>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::int64_t, fs::path>> entries_;
};

// One layer of the run.
struct TrimapCandidate {
    promptbench::LayerPtr layer{};  // the session's own record
    fs::path mask_dir{};            // where the run reads the layer's masks
    fs::path mask_age_dir{};        // whose masks' ages a continue compares results with
    std::optional<fs::path> hint_dir{};
    std::vector<std::string> paths{};  // the expected mask file of each input frame
    fs::path alpha_dir{};              // the layer's alpha output folder
    std::int64_t on_disk = 0;          // how many of `paths` the mask folder holds
    // Written by the layer's analysis on the read-ahead thread. The job's thread reads
    // `beyond` only after the read-ahead handed this layer's analysis out, and `unchanged`
    // only after the read-ahead stopped.
    std::vector<std::string> beyond{};
    std::optional<std::int64_t> unchanged{};
};
using CandidatePtr = std::shared_ptr<TrimapCandidate>;

// What the analysis answers for a layer with at least one non-empty mask.
struct TrimapAnalysis {
    MaskSummary summary;
    std::vector<std::optional<std::string>> mask_names;
    Position first = 0;
    Position last = 0;
    std::vector<Position> todo;
};

// What the layer analysis reads. Frozen before the read-ahead starts.
struct TrimapShared {
    const promptbench::Promptbench* session = nullptr;
    ProgressContext* ctx = nullptr;
    // A copy of the clip record as the run found it: a read-ahead left behind never reads
    // the caller's record.
    ClipEntry clip{};
    std::string engine{};
    std::string matte_mode{};
    Json mask_preprocess = nullptr;
    bool keep_trimap_base = false;
    std::optional<Json> record_options{};
    std::optional<double> local_margin{};
    std::optional<Json> regenerate_only{};
    KeyedMasks keyed_masks{};
    fs::path alpha_server{};  // the engine's alpha folder in the clip's own tree
    std::vector<std::string> input_names{};
    int h_img = 0;
    int w_img = 0;
    std::int64_t sf = DEFAULT_START_FRAME;
};

// What the per-layer pass sets for the layer it works on; the host's progress reporter
// reads it when it is called.
struct LayerTurn {
    PassMarks* marks = nullptr;
    // The layer's R follows its frames as the host writes them.
    bool streamed = false;
    // The R follower's frames_done.
    std::function<void(const std::vector<DiskNumber>&)> frames_done{};
};

// One planned layer: what its turn worked out and its pass sends, records and closes.
struct LayerPlan {
    std::size_t obj_idx = 0;
    CandidatePtr cand{};
    fs::path alpha_dir{};
    std::vector<Position> todo{};
    std::int64_t per_frame = 0;
    std::vector<std::string> names{};
    std::vector<std::optional<std::string>> mask_names{};
    std::optional<RunMarks> marks{};
    WindowList windows{};
    std::vector<DiskNumber> made_disks{};
    std::shared_ptr<RFollower> follower{};
    std::unique_ptr<PassMarks> pass_marks{};
    // Disk number to file time of the layer's alpha frames before the request; empty when
    // the run records no settings.
    std::map<std::int64_t, std::int64_t> before{};
    std::set<std::int64_t> recorded_done{};
    std::set<std::int64_t> requested{};
    Reporter progress{};
};

class TrimapRun : public std::enable_shared_from_this<TrimapRun> {
public:
    TrimapRun(MattingPipelinesMixin& service, ClipEntry& clip, promptbench::Promptbench* session,
              ProgressContext& ctx, const PerObjectTrimapOptions& options);
    virtual ~TrimapRun();
    TrimapRun(const TrimapRun&) = delete;
    TrimapRun& operator=(const TrimapRun&) = delete;

    // The whole run; its result is the run's.
    std::int64_t run();

    // --- the layer analysis and progress functions ------------------------------------
    // One layer's masks read as the host reads them, its coverage and the positions its
    // pass computes; none for a layer without a non-empty mask. Sets the record's `beyond`
    // and, where the marks leave frames as they are, `unchanged`. Reads only the frozen
    // shared record; writes no file.
    std::optional<TrimapAnalysis> _analyse(TrimapCandidate& cand, const StopCheck& should_stop) const;
    // Replaces layer `index`'s frames and work and sets the bar's totals from the sums.
    void _plan(std::size_t index, std::int64_t frames, std::int64_t work);
    // A tail stage's reporter: `stage` 1 (smoothing) fills units offset + n .. offset + 2n
    // of the section, stage 2 (R) offset + 2n .. offset + 3n; the frame counter stays.
    Reporter _stage_progress(std::int64_t n, std::int64_t stage, std::int64_t offset = 0) const;
    // The host's per-frame reporter of one layer's request, whose frames are `names_done`
    // in request order: the bar, the timeline's tick and, for a streamed R, each frame's
    // disk number once to the follower however the events arrive.
    Reporter _progress(std::vector<std::string> names_done);
    // A reporter that places the bar within the span of `span` units that begins `offset`
    // units into the section, with the frame counter at frames_behind.
    Reporter _section_fraction(std::int64_t offset, std::int64_t span);
    // `report`, then the timeline's share of the tail stage on `marks`.
    static Reporter _ticked(Reporter report, PassMarks* marks);

    // --- state ------------------------------------------------------------------------
    MattingPipelinesMixin& service;
    ClipEntry& clip;
    promptbench::Promptbench* session;
    ProgressContext& ctx;
    const PerObjectTrimapOptions options;

    // Set by the entry.
    promptbench::LayerList visible_layers{};
    std::int64_t n_objects = 0;
    std::chrono::steady_clock::time_point t_start{};
    std::int64_t smoothing = 0;
    KeyedMasks keyed_masks{};
    fs::path preflight_masks{};
    fs::path alpha_server{};
    // The layer folders as they were checked, held for the length of the run: the run's
    // writers by path below them reach these folders even when one is moved aside and its
    // name linked elsewhere meanwhile.
    std::vector<held_folder::Pin> held_layers{};
    std::shared_ptr<edit_history::EditLease> lease{};
    // None without an edit lease.
    std::optional<net_localize::Publication> publication{};

    // Set inside the two scopes.
    net_localize::LocalizedClipIO* loc = nullptr;  // the scope's handle while it is open
    fs::path alpha_base{};
    fs::path masks_dir{};
    std::optional<shotmemo::ClipAsset> model_asset{};
    std::optional<shotmemo::ClipAsset> in_asset{};
    std::vector<std::string> input_names{};
    std::int64_t num_frames = 0;
    int h_img = 0;
    int w_img = 0;
    std::int64_t sf = DEFAULT_START_FRAME;
    std::optional<std::string> hint_engine{};

    // The layers and the bar.
    std::vector<CandidatePtr> candidates{};
    std::int64_t n_active = 0;
    std::int64_t stages = 1;
    std::int64_t frame_units = MEMATTE_FRAME_UNITS;
    std::vector<std::pair<std::int64_t, std::int64_t>> tails{};
    std::vector<std::int64_t> per_frame_by_layer{};
    std::vector<std::int64_t> frames_by_layer{};
    std::vector<std::int64_t> work_by_layer{};
    std::shared_ptr<progress::ProgressBar> bar{};
    std::int64_t frames_behind = 0;
    std::int64_t with_masks = 0;
    std::vector<LayerWithoutMatte> without_matte{};  // layers whose masks gave nothing to matte
    promptbench::LayerPtr first_active{};
    bool any_todo = false;
    std::vector<CandidatePtr> follow_after{};
    LayerTurn turn{};
    // The run made new frames: after both scopes are left the clip gets its asset and state.
    bool completes = false;
    // What a run with nothing to do says last: posted once the engine's load ahead has
    // ended, so that none of the load's own words comes after it.
    std::optional<std::string> last_status{};

    // Frozen before the read-ahead starts.
    std::shared_ptr<const TrimapShared> shared{};

protected:
    // The stages, in the order run() calls them.
    // The input checks, the layers, the keyed masks and the masks check, the first log
    // line and the publication set-up; false when there is no layer (warned, nothing done).
    bool enter();
    // Inside both scopes: the layers' artifact folders, the masks root, the input asset and
    // frames, the frame size, the start frame and the hint engine.
    void read_inputs();
    // One candidate record per layer.
    void gather();
    // Stages, units and the bar.
    void set_up_stages();
    // The shared record for the analysis.
    void freeze();
    // The layer loop: the read-ahead analyses up to two layers ahead while each layer's turn
    // takes its analysis, in layer order; then the end of the run inside the scopes.
    virtual std::int64_t layer_loop();
    // The end of the run, inside the scopes, once every layer had its turn.
    virtual std::int64_t end_of_run();
    // One layer's planning and pass.
    virtual void layer_turn(std::size_t index, const CandidatePtr& cand, const std::optional<TrimapAnalysis>& analysis);
    // The planned layer's request, its records, publishing, follow-up and settings.
    virtual void layer_pass(LayerPlan& plan);
    // The follow-up of a published layer: its R, its smoothing or its brush frame.
    void follow_up(LayerPlan& plan, std::int64_t n, std::int64_t synced);
    // The layer's progress record: the planned frames whose file time changed count as done.
    void record_progress(LayerPlan& plan);
    // The clip's asset and state after a run that made new frames, once the scopes are left.
    std::int64_t complete();
    // (smoothing units, R units) that follow each frame of `layer` in a one-stage run.
    virtual std::pair<std::int64_t, std::int64_t> one_stage_tail(const promptbench::Layer& layer);

private:
    std::vector<std::string> seed_folders() const;
};

}  // namespace tsy::alphaflow::detail
