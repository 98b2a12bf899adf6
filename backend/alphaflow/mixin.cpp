#include "backend/alphaflow/mixin.h"

namespace tsy::alphaflow {

namespace {

[[noreturn]] void not_built(const std::string& call, const std::string& pipeline) {
    throw NotImplementedError(call + ": the " + pipeline + " pipeline is not built yet");
}

}  // namespace

// The public runs hold an inference session for their whole length.

std::int64_t MattingPipelinesMixin::run_per_object_vuro_vared(const ClipEntry&, Promptbench*,
                                                              const VuroVaredRunOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_per_object_vuro_vared", "Vuro Vared matting");
}

void MattingPipelinesMixin::_preflight_vuro_vared_layer(ProgressContext*, const Json&, const Json&, const Json&,
                                                        const Json&) {
    not_built("_preflight_vuro_vared_layer", "Vuro Vared matting");
}

std::int64_t MattingPipelinesMixin::_vuro_vared_on_host(const HostRunRequest&) {
    not_built("_vuro_vared_on_host", "Vuro Vared matting");
}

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

std::int64_t MattingPipelinesMixin::run_per_object_mematte(const ClipEntry&, Promptbench*,
                                                           const PerObjectMematteRunOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_per_object_mematte", "MEMatte matting");
}

}  // namespace tsy::alphaflow
