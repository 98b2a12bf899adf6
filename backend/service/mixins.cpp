#include "backend/service/mixins.h"

#include "backend/base/core/errors.h"

namespace tsy::service {
namespace {

[[noreturn]] void not_built(const std::string& call, const std::string& pipeline) {
    throw NotImplementedError(call + ": the " + pipeline + " pipeline is not built yet");
}

[[noreturn]] void not_here(const std::string& call, const std::string& feature) {
    throw NotImplementedError(call + ": " + feature + " is not part of this back end");
}

}  // namespace

std::int64_t SegmentationMixin::track_segmentation_layers(const TrackSegmentationOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("track_segmentation_layers", "segmentation tracking");
}

Json LayerMergeMixin::merge_layers(const ClipEntry&, Promptbench*, const std::vector<std::int64_t>&,
                                   const std::string&) {
    not_here("merge_layers", "merging layers");
}

void MattingPipelinesMixin::run_per_object_vuro_vared(const VuroVaredOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_per_object_vuro_vared", "Vuro Vared matting");
}

void MattingPipelinesMixin::run_mematte(const MematteOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_mematte", "MEMatte matting");
}

void MattingPipelinesMixin::run_per_object_mematte(const PerObjectMematteOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_per_object_mematte", "MEMatte matting");
}

Json MattingPipelinesMixin::mematte_run_arguments(const Json&) {
    not_built("mematte_run_arguments", "MEMatte matting");
}

std::int64_t MattingPipelinesMixin::published_smoothing(const ClipEntry&, const promptbench::Layer&) {
    not_built("published_smoothing", "matting");
}

void MattingPipelinesMixin::start_smooth_flow(const ClipEntry&, Promptbench*, const Json&, const Json&) {
    not_built("start_smooth_flow", "temporal smoothing");
}

void MattingPipelinesMixin::drop_smooth_flow(const ClipEntry&) {
    not_built("drop_smooth_flow", "temporal smoothing");
}

std::filesystem::path EdgeExtendPipelineMixin::run_edge_extend(const EdgeExtendOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_edge_extend", "Edge Fix");
}

void DirarevoVuzPipelineMixin::run_dirarevovuz_first_pass(const DirarevoVuzFirstPassOptions&) {
    not_here("run_dirarevovuz_first_pass", "the DirarevoVuz keyer");
}

void DirarevoVuzPipelineMixin::run_dirarevovuz(const DirarevoVuzOptions&) {
    not_here("run_dirarevovuz", "the DirarevoVuz keyer");
}

void MatteReviewPipelineMixin::run_matte_review(const MatteReviewOptions&) {
    not_here("run_matte_review", "matte review");
}

}  // namespace tsy::service
