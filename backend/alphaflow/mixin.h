#pragma once
// MattingPipelinesMixin: how the service object reaches the matting runs. The service
// facade takes it as a base, so the runs are methods of the service object and find the
// matting service client, the GPU lock and the inference session through the residency
// of the same object. The defaults of the runs that come from the MEMatte registry and
// the Vuro Vared sizes are fixed when the library loads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/required.h"
#include "backend/alphaflow/summarise.h"
#include "backend/base/core/json.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/alphaflow/follow_r.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/clients/matting_service.h"
#include "backend/promptbench/layer.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::promptbench {
class Promptbench;
}

namespace tsy::alphaflow {

using promptbench::Promptbench;

// The optical-flow work started ahead of a smoothing run for one clip.
using FlowWorker = temporal_smoothing::FlowAhead;
// What keeps a layer's R current behind the frames a run or the smoothing writes.
using RFollower = matte_review::follow_r::FollowR;

// A layer of a Vuro Vared run whose alpha is made or continued, and its masks' analysis.
struct VuroVaredCandidate;
struct VuroVaredAnalysis;

// The per-object Vuro Vared run of the selected layers.
struct VuroVaredRunOptions {
    ProgressContext* ctx = nullptr;
    std::int64_t overlap = detail::VURO_VARED_DEFAULT_OVERLAP;
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    std::optional<Json> selected_layer_ids = std::nullopt;  // none: every layer on the plate
    std::int64_t r_erode = 0;
    std::int64_t r_dilate = 0;
    std::string matte_mode = std::string(run_mode::CONTINUE);
    Json adaptive_trimap = nullptr;
    bool lower_to_fit = false;
    bool memory_preflight = false;
};

// The whole-clip MEMatte run.
struct MematteRunOptions {
    ProgressContext* ctx = nullptr;
    std::string model_variant = std::string(detail::MEMATTE_DEFAULT_VARIANT);
    std::int64_t trimap_erode_px = DEFAULT_ERODE_PX;
    std::int64_t trimap_dilate_px = DEFAULT_DILATE_PX;
    std::int64_t max_internal_size = 0;
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    std::string matte_mode = std::string(run_mode::CONTINUE);
    Json adaptive_trimap = nullptr;
};

// The per-object MEMatte run of the selected layers.
struct PerObjectMematteRunOptions {
    ProgressContext* ctx = nullptr;
    std::string model_variant = std::string(detail::MEMATTE_DEFAULT_VARIANT);
    std::int64_t trimap_erode_px = DEFAULT_ERODE_PX;
    std::int64_t trimap_dilate_px = DEFAULT_DILATE_PX;
    std::int64_t max_internal_size = 0;
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    std::optional<Json> selected_layer_ids = std::nullopt;
    std::string matte_mode = std::string(run_mode::CONTINUE);
    Json adaptive_trimap = nullptr;
    bool trimap_keep_base = false;
    std::optional<double> trimap_local_margin = std::nullopt;
    bool follow_r = false;
    std::int64_t temporal_smoothing = 0;
    std::optional<Json> regenerate_only = std::nullopt;
};

// One unit of matting work as a pass hands it to the matting host.
struct HostRunRequest {
    ProgressContext* ctx = nullptr;
    std::string clip_name{};
    std::string frames_dir{};
    std::vector<std::string> frame_names{};
    std::string out_dir{};
    PlateSize plate_size{0, 0};
    // One window or none per frame; none at all: whole frames.
    std::optional<std::vector<std::optional<crop_window::Window>>> crop_windows = std::nullopt;
    Json engine = Json::object();
    Json decode = Json::object();
    std::optional<std::string> masks_dir = std::nullopt;
    std::optional<std::vector<std::optional<std::string>>> mask_names = std::nullopt;
    std::optional<std::string> hint_dir = std::nullopt;
    // Not given (none), given as nothing (JSON null), or a number (a fraction is cut toward
    // zero). The MEMatte road fills in its own threshold only when none is given.
    std::optional<Json> mask_threshold = std::nullopt;
    std::optional<Json> mask_preprocess = std::nullopt;
    std::optional<std::string> mask_policy = std::nullopt;
    std::optional<Json> mask_morph = std::nullopt;
    std::optional<std::string> marks_dir = std::nullopt;
    std::optional<Json> mark_names = std::nullopt;
    std::optional<Json> trimap_bases = std::nullopt;
    std::optional<double> local_margin = std::nullopt;
    bool lower_to_fit = false;
    // Positions of the request (from 0) that the host computes but does not write.
    std::optional<std::vector<std::int64_t>> kept_positions = std::nullopt;
    // The unit's frame progress: (frames done, frame total).
    std::function<void(std::int64_t, std::int64_t)> progress{};
    // The next request to announce to the host, or none.
    std::function<std::optional<Json>()> read_ahead{};
    clients::OnRecord on_piece{};
};

// The one road of a matting request to the matting host.
struct MatteOnHostOptions {
    std::string engine_name{};
    std::string label{};
    std::string oom_hint{};
    HostRunRequest request{};
};

// The per-object trimap run shared by the per-object MEMatte run. The first nine have no
// default: a call that leaves one out does not compile (null is a value and is passed
// where it is meant).
using HostRun = std::function<std::int64_t(const HostRunRequest&)>;
struct PerObjectTrimapOptions {
    Required<std::string> engine;
    Required<std::string> label;
    Required<Json> engine_params;
    Required<HostRun> host_run;
    Required<std::string> asset_attr;
    Required<std::optional<Json>> selected_layer_ids;  // none: every layer on the plate
    Required<std::string> matte_mode;
    Required<Json> mask_preprocess;
    Required<Json> highlight_rolloff;
    bool keep_trimap_base = false;
    std::optional<Json> record_options = std::nullopt;
    std::optional<double> local_margin = std::nullopt;
    bool follow_r = false;
    std::int64_t temporal_smoothing = 0;
    std::optional<Json> regenerate_only = std::nullopt;
};

// The smoothing plan of one layer: its MEMatte folder, its mattes by disk number, the
// frames to smooth (ascending) and the clip's plates by disk number (empty when there is
// no target).
struct SmoothPlan {
    fs::path alpha_dir{};
    std::map<DiskNumber, std::string> mattes{};
    std::vector<DiskNumber> targets{};
    std::map<DiskNumber, std::string> plates{};
};

// The optional parts of one layer's smoothing: `progress` gets (done, total) as the host
// reports; `frames_done` each newly smoothed frame once, in target order.
struct SmoothLayerOptions {
    std::function<void(std::int64_t, std::int64_t)> progress{};
    std::function<void(const std::vector<DiskNumber>&)> frames_done{};
};

class MattingPipelinesMixin : virtual public weightbook::WeightbookMixin {
public:
    // One soft alpha sequence per selected visible layer with tracked masks, made or
    // continued through the matting host; sets the clip's Vuro Vared asset and moves it to
    // READY. Answers the number of visible layers (0 without any).
    std::int64_t run_per_object_vuro_vared(ClipEntry& clip, Promptbench* session,
                                           const VuroVaredRunOptions& options = {});
    std::unique_ptr<clients::LoadingAhead> _engine_loading_ahead(const std::string& engine_name, const Json& engine,
                                                                 const std::string& matte_mode,
                                                                 ProgressContext* ctx = nullptr);
    // Before a layer's holes go to the host: whether its input fits the card at the size
    // of `crop`'s windows; when not and the operator agrees, the layer is lowered (made
    // again over its whole coverage at the largest input that fits), else the job ends as
    // cancelled.
    void _preflight_vuro_vared_layer(ProgressContext* ctx, VuroVaredCandidate& cand, VuroVaredAnalysis& rec,
                                     const std::map<Position, crop_window::LetterboxCropWindow>& crop,
                                     const Json& engine_params);
    std::int64_t _matte_on_host(const MatteOnHostOptions& options);
    std::int64_t _vuro_vared_on_host(const HostRunRequest& request);
    bool _no_job_running_or_waiting();
    bool let_matting_engine_go(const std::string& next_engine);
    bool load_mematte_ahead(const Json& job_params);
    Json compute_trimap_flow(const Json& jobs, const Json& size, const clients::OnProgress& on_progress = {});
    Json compute_trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                      const fs::path& cache_dir, const fs::path& out_dir);
    SmoothPlan _smooth_plan(const ClipEntry& clip, const promptbench::Layer& layer, std::int64_t r,
                            const std::optional<std::vector<DiskNumber>>& disks);
    void _start_flow_beside_run(const ClipEntry& clip, const promptbench::Layer& layer, std::int64_t radius,
                                const std::optional<std::vector<DiskNumber>>& disks, PlateSize size);
    std::vector<DiskNumber> _smooth_layer(const ClipEntry& clip, Promptbench* session,
                                          const promptbench::Layer& layer, std::int64_t radius,
                                          const std::optional<std::vector<DiskNumber>>& disks, PlateSize size,
                                          ProgressContext* ctx, const SmoothLayerOptions& options = {});
    void _publish_brush_frame(const ClipEntry& clip, const promptbench::Layer& layer,
                              const std::vector<DiskNumber>& disks, ProgressContext* ctx,
                              const std::shared_ptr<edit_history::EditLease>& lease);
    std::shared_ptr<RFollower> _r_behind_smoothing(const ClipEntry& clip, Promptbench* session,
                                                   const promptbench::Layer& layer, std::int64_t radius,
                                                   const std::optional<std::vector<DiskNumber>>& disks,
                                                   ProgressContext* ctx,
                                                   const std::shared_ptr<edit_history::EditLease>& lease);
    void _stop_flow_ahead();
    std::shared_ptr<FlowWorker> _take_flow_ahead(const ClipEntry& clip);
    void drop_smooth_flow(const ClipEntry& clip);
    void start_smooth_flow(const ClipEntry& clip, Promptbench* session, const std::optional<Json>& selected_layer_ids,
                           const Json& radius);
    std::int64_t _mematte_on_host(const HostRunRequest& request);
    // Writes the finished alpha asset onto `clip`, so the record is the caller's own.
    std::int64_t _run_per_object_trimap(ClipEntry& clip, Promptbench* session, ProgressContext& ctx,
                                        const PerObjectTrimapOptions& options);
    void run_mematte(ClipEntry& clip, const MematteRunOptions& options = {});
    // The file names of the clip's model input frames inside its in/out window, in frame
    // order. The service answers it from its frame helpers; on its own the mixin selects
    // the same frames from the clip record.
    virtual std::vector<std::string> _selected_sequence_files(const ClipEntry& clip);
    // Writes the finished alpha asset onto `clip`.
    std::int64_t run_per_object_mematte(ClipEntry& clip, Promptbench* session,
                                        const PerObjectMematteRunOptions& options = {});

    // The clip's root folder and the optical-flow work running ahead for it; none until
    // the smoothing flow starts ahead of a run, and again once it stops or is taken over.
    std::optional<std::pair<std::string, std::shared_ptr<FlowWorker>>> _flow_ahead = std::nullopt;
};

}  // namespace tsy::alphaflow
