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

}  // namespace tsy::alphaflow
