// The optical flow that the smoothing reads, computed on background CPU workers ahead of
// the GPU work: across every layer before a Vuro Vared run, per layer beside a MEMatte
// run. The service object keeps at most one such job, in its flow-ahead slot; the slot
// owns the job, and whoever empties it either hands the job on or stops it.
#include <optional>
#include <set>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/trimap/smoothing.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/promptbench/session.h"

namespace tsy::alphaflow {

namespace ts = temporal_smoothing;

namespace {

// A clip without an input asset counts as zero frames. The result can be empty, so callers have to
// test it before using the range.
std::optional<layer_masks::FrameRange> expected_range_of(const ClipEntry& clip) {
    const std::int64_t count = clip.input_asset ? clip.input_asset->frame_count : 0;
    std::optional<layer_masks::FrameRange> in_out;
    if (clip.in_out_range) in_out = layer_masks::FrameRange{clip.in_out_range->in_point, clip.in_out_range->out_point};
    return layer_masks::expected_clip_frame_range(count, in_out);
}

}  // namespace

// Hands the job over only if it was started for this clip's root path; a job of another clip stays
// in the slot and the caller gets null. After a successful take the caller owns the job and
// decides whether to stop it. The flow files on disk are not touched.
std::shared_ptr<FlowWorker> MattingPipelinesMixin::_take_flow_ahead(const ClipEntry& clip) {
    if (!_flow_ahead || _flow_ahead->first != clip.root_path) return nullptr;
    std::shared_ptr<FlowWorker> job = std::move(_flow_ahead->second);
    _flow_ahead.reset();
    return job;
}

void MattingPipelinesMixin::_stop_flow_ahead() {
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is needed
    // for the slot to test as empty.
    auto held = std::move(_flow_ahead);
    _flow_ahead.reset();
    if (!held) return;
    // The worker is stopped before its folder is cleared, so that it does not write flow into a
    // folder being emptied. The folder belongs to the clip the job was started for, which may
    // differ from the clip the caller is working on.
    if (held->second) held->second->stop();
    ts::clear_flow(_cp::smooth_flow_dir(fs::path(held->first)));
}

// Clears this clip's flow even when no job is held for it, for example after the job was taken. A
// job held for another clip runs on.
void MattingPipelinesMixin::drop_smooth_flow(const ClipEntry& clip) {
    if (auto job = _take_flow_ahead(clip)) job->stop();
    ts::clear_flow(_cp::smooth_flow_dir(fs::path(clip.root_path)));
}

// Replaces whatever job is held, for any clip, even if no new one follows: each early return below
// leaves the slot empty. The jobs cover neighbouring plates inside the windows of every selected
// layer.
void MattingPipelinesMixin::start_smooth_flow(const ClipEntry& clip, Promptbench* session,
                                              const std::optional<Json>& selected_layer_ids, const Json& radius) {
    _stop_flow_ahead();
    if (ts::clamp_radius(radius) == ts::OFF) return;
    const fs::path root(clip.root_path);
    const fs::path flow_dir = _cp::smooth_flow_dir(root);
    // The stop above clears only the folder of a held job. Flow left by a job that was already
    // taken from the slot is removed here.
    ts::clear_flow(flow_dir);
    const auto range = expected_range_of(clip);
    if (!range) return;
    const std::int64_t start = frame_naming::clip_start_frame(clip);
    std::vector<std::int64_t> lefts;
    // The last number is left out because each entry is the left frame of a pair: disk numbers
    // 1001 to 1004 give 1001, 1002 and 1003. A range of one frame gives none.
    for (std::int64_t d = to_disk_number(range->first, start); d < to_disk_number(range->second, start); ++d)
        lefts.push_back(d);
    std::map<std::int64_t, std::string> plates;
    if (const auto frames = clip.model_frames_dir())
        for (const auto& [disk, file] : matte_review::analyze::list_sequence(*frames))
            plates.emplace(disk, file.string());
    if (plates.empty()) return;
    // The map is ordered, so this is the plate with the lowest disk number. Its size is used for
    // all windows and jobs; if it can't be read, no job starts.
    const std::optional<cv::Mat> probe = frame_io::read_cv_image(plates.begin()->second, cv::IMREAD_UNCHANGED);
    if (!probe || probe->empty()) return;
    const PlateSize size{probe->rows, probe->cols};
    Json jobs = Json::array();
    // Layers can ask for the same flow file. The output path is the key, so a job two layers share
    // is queued once.
    std::set<std::string> seen;
    const std::int64_t r = ts::clamp_radius(radius);
    for (const auto& layer : _matting_input_layers(session, selected_layer_ids)) {
        const ts::Windows windows = _smoothing_windows(clip, *layer, size);
        for (const Json& job : ts::windowed_flow_jobs(plates, lefts, windows, r, flow_dir))
            if (seen.insert(values::str(job["job"]["path"])).second) jobs.push_back(job);
    }
    // This flow stays for a later job's smoothing, so what it may leave is bounded.
    jobs = ts::jobs_within(jobs, {size.first, size.second}, ts::detail::flow_ahead_budget());
    // The start may yield no worker, and then the slot is left empty, so a filled slot always
    // holds a real job.
    auto started = FlowWorker::start(jobs, {size.first, size.second}, flow_dir);
    if (started)
        _flow_ahead = std::make_pair(clip.root_path, std::move(started));
    else
        _flow_ahead.reset();
}

// Starts flow for one layer only, from the pairs its smoothing request names. Unlike the start
// across layers, it does not cut the jobs to the flow-ahead budget, and it clears old flow only
// through the stop of a held job.
void MattingPipelinesMixin::_start_flow_beside_run(const ClipEntry& clip, const promptbench::Layer& layer,
                                                   std::int64_t radius,
                                                   const std::optional<std::vector<DiskNumber>>& disks,
                                                   PlateSize size) {
    const std::int64_t r = ts::clamp_radius(Json(radius));
    if (r == ts::OFF) return;
    const SmoothPlan plan = _smooth_plan(clip, layer, r, disks);
    // Returning here, before the stop below, keeps a job that is already in the slot.
    if (plan.targets.empty()) return;
    const fs::path flow_dir = _cp::smooth_flow_dir(fs::path(clip.root_path));
    const Json request = ts::layer_request({.plates = plan.plates,
                                            .mematte_dir = plan.alpha_dir,
                                            .mattes = plan.mattes,
                                            .targets = plan.targets,
                                            .radius = r,
                                            .size = {size.first, size.second},
                                            .cache_dir = flow_dir,
                                            .windows = _smoothing_windows(clip, layer, size)});
    if (!values::truthy(request)) return;
    // Only now: a layer with nothing to smooth leaves a job started ahead of another run.
    _stop_flow_ahead();
    auto started = FlowWorker::start(request["pairs"], {size.first, size.second}, flow_dir);
    // The slot was emptied by the stop, so without a worker it simply stays empty.
    if (started) _flow_ahead = std::make_pair(clip.root_path, std::move(started));
}

}  // namespace tsy::alphaflow
