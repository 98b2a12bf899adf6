#include "backend/alphaflow/mixin.h"

namespace tsy::alphaflow {

namespace {

[[noreturn]] void not_built(const std::string& call, const std::string& pipeline) {
    throw NotImplementedError(call + ": the " + pipeline + " pipeline is not built yet");
}

}  // namespace

// The public runs hold an inference session for their whole length.

Json MattingPipelinesMixin::compute_trimap_flow(const Json&, const Json&, const clients::OnProgress&) {
    not_built("compute_trimap_flow", "trimap flow");
}

Json MattingPipelinesMixin::compute_trimap_guarded_walks(const Json&, const Json&, const Json&, const fs::path&,
                                                         const fs::path&) {
    not_built("compute_trimap_guarded_walks", "trimap flow");
}

SmoothPlan MattingPipelinesMixin::_smooth_plan(const ClipEntry&, const promptbench::Layer&, std::int64_t,
                                               const std::optional<std::vector<DiskNumber>>&) {
    not_built("_smooth_plan", "temporal smoothing");
}

void MattingPipelinesMixin::_start_flow_beside_run(const ClipEntry&, const promptbench::Layer&, std::int64_t,
                                                   const std::optional<std::vector<DiskNumber>>&, PlateSize) {
    not_built("_start_flow_beside_run", "temporal smoothing");
}

std::vector<DiskNumber> MattingPipelinesMixin::_smooth_layer(const ClipEntry&, Promptbench*,
                                                             const promptbench::Layer&, std::int64_t,
                                                             const std::optional<std::vector<DiskNumber>>&, PlateSize,
                                                             ProgressContext*, const SmoothLayerOptions&) {
    not_built("_smooth_layer", "temporal smoothing");
}

void MattingPipelinesMixin::_publish_brush_frame(const ClipEntry&, const promptbench::Layer&,
                                                 const std::vector<DiskNumber>&, ProgressContext*,
                                                 const std::shared_ptr<edit_history::EditLease>&) {
    not_built("_publish_brush_frame", "MEMatte matting");
}

std::shared_ptr<RFollower> MattingPipelinesMixin::_r_behind_smoothing(
    const ClipEntry&, Promptbench*, const promptbench::Layer&, std::int64_t,
    const std::optional<std::vector<DiskNumber>>&, ProgressContext*, const std::shared_ptr<edit_history::EditLease>&) {
    not_built("_r_behind_smoothing", "temporal smoothing");
}

void MattingPipelinesMixin::_stop_flow_ahead() { not_built("_stop_flow_ahead", "temporal smoothing"); }

std::shared_ptr<FlowWorker> MattingPipelinesMixin::_take_flow_ahead(const ClipEntry&) {
    not_built("_take_flow_ahead", "temporal smoothing");
}

void MattingPipelinesMixin::drop_smooth_flow(const ClipEntry&) { not_built("drop_smooth_flow", "temporal smoothing"); }

void MattingPipelinesMixin::start_smooth_flow(const ClipEntry&, Promptbench*, const std::optional<Json>&,
                                              const Json&) {
    not_built("start_smooth_flow", "temporal smoothing");
}

std::int64_t MattingPipelinesMixin::_run_per_object_trimap(const ClipEntry&, Promptbench*, ProgressContext*,
                                                           const PerObjectTrimapOptions&) {
    not_built("_run_per_object_trimap", "per-object trimap matting");
}

std::int64_t MattingPipelinesMixin::run_per_object_mematte(const ClipEntry&, Promptbench*,
                                                           const PerObjectMematteRunOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_per_object_mematte", "MEMatte matting");
}

}  // namespace tsy::alphaflow
