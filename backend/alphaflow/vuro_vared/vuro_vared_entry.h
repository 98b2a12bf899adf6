#pragma once
// The entry of the per-object Vuro Vared run for callers that give its arguments by
// position or by name (the job dispatch names all thirteen after the service object). It
// binds them, fills the defaults of those not given and hands every value unchanged to
// the run: what a value means, and whether it is acceptable, is the run's business.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/alphaflow/mixin.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// One argument of the entry: the objects the run works on, or a value as the caller gave
// it (JSON null standing for none, for the progress context too).
using VuroVaredArg = std::variant<MattingPipelinesMixin*, ClipEntry*, Promptbench*, ProgressContext*, Json>;
using VuroVaredNamedArgs = std::vector<std::pair<std::string, VuroVaredArg>>;

// The fourteen values of one call, in the run's order.
struct VuroVaredCall {
    MattingPipelinesMixin* service = nullptr;
    ClipEntry* clip = nullptr;
    Promptbench* session = nullptr;
    ProgressContext* ctx = nullptr;
    Json overlap = nullptr;
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    Json selected_layer_ids = nullptr;
    Json r_erode = nullptr;
    Json r_dilate = nullptr;
    Json matte_mode = nullptr;
    Json adaptive_trimap = nullptr;
    Json lower_to_fit = nullptr;
    Json memory_preflight = nullptr;
};

// The parameter names after the service object, in order.
const std::vector<std::string>& vuro_vared_parameter_names();

// Binds a call; refuses with the TypeError texts of call_binding. An argument whose kind
// cannot stand where it was given (a number for the clip) is a TypeError naming it.
VuroVaredCall bind_run_per_object_vuro_vared(const std::vector<VuroVaredArg>& positional,
                                             const VuroVaredNamedArgs& named = {});

// Reads the bound values into the run's options, as the run takes them.
VuroVaredRunOptions vuro_vared_run_options(const VuroVaredCall& call);

// Binds, then runs on the bound service; answers the run's count of layers unchanged.
std::int64_t call_run_per_object_vuro_vared(const std::vector<VuroVaredArg>& positional,
                                            const VuroVaredNamedArgs& named = {});

}  // namespace tsy::alphaflow
