#include "backend/alphaflow/mixin.h"

namespace tsy::alphaflow {

namespace {

[[noreturn]] void not_built(const std::string& call, const std::string& pipeline) {
    throw NotImplementedError(call + ": the " + pipeline + " pipeline is not built yet");
}

}  // namespace

// The public runs hold an inference session for their whole length.

std::int64_t MattingPipelinesMixin::run_per_object_mematte(const ClipEntry&, Promptbench*,
                                                           const PerObjectMematteRunOptions&) {
    weightbook::pins_resident_model pin(*this);
    not_built("run_per_object_mematte", "MEMatte matting");
}

}  // namespace tsy::alphaflow
