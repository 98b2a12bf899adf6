// The tracker's run-time additions as the CPU engine answers them, and the tracker set-up
// that runs after each build of the video predictor.
#include "cli/maskserver/video/tracker_addons.h"

#include <fmt/format.h>

#include "backend/base/core/values.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/frame_guard.h"
#include "cli/maskserver/model_settings.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/tower_plan.h"
#include "engines/segmentation/sam3_video_state.h"

namespace tsy::maskserver {

namespace sam3_shared_memory {
bool install(const void*) { return false; }
bool enable(segmentation::InferenceState* inference_state, bool on) {
    if (inference_state == nullptr) return false;
    // The flag is written on every call with a state, so asking for "off" also clears an earlier
    // "on". The return value is the resulting flag, not the request: `on` with a state that may
    // not be granted gives false.
    inference_state->shared_memory = on && inference_state->shared_memory_grantable;
    return inference_state->shared_memory;
}
}  // namespace sam3_shared_memory

namespace sam3_object_score_guard {
bool guard_enabled() { return false; }
bool install_object_presence_guard(const void*, const std::function<void(long long, long long)>&) { return false; }
}  // namespace sam3_object_score_guard

namespace sam3_size_gate {
std::shared_ptr<SizeGate> install(const void*) { return nullptr; }
}  // namespace sam3_size_gate

namespace sam3_overlap_rule {
bool install(const void*) { return false; }
}  // namespace sam3_overlap_rule

// Follows `video_predictor` down to the tracker's model without null tests, so it may run only
// once a build has filled the whole chain.
void SAM3Server::_set_up_tracker() {
    const auto& video_model = video_predictor->predictor->model;
    const void* model = video_model.get();
    // Trimming starts as off; `handle_start_video_session` applies the profile again with the
    // session's own choice.
    const Json profile = sam3_model_settings::apply_video_runtime_profile(video_predictor, false);
    debug("SAM3 video runtime baseline: " + values::repr(profile));
    // A missing hook is logged and the set-up goes on.
    if (!sam3_frame_guard::install_external_frame_guard(*video_model))
        debug("WARNING: SAM3 pre-frame VRAM guard hook was not installed; falling back to post-yield guard");
    debug("SAM3 backbone-only frame features installed=" + values::bool_str(sam3_exact_paths::install(model)));
    debug("SAM3 frame feed installed=" + values::bool_str(sam3_frame_feed::install(*video_predictor->predictor)));
    debug("SAM3 shared memory installed=" + values::bool_str(sam3_shared_memory::install(model)));
    // The callback captures nothing, so it holds no reference to this server or to the local
    // `model`.
    if (sam3_object_score_guard::guard_enabled()) {
        const bool installed = sam3_object_score_guard::install_object_presence_guard(
            model, [](long long count, long long pixels) {
                debug(fmt::format("presence guard: cleared {} stray mask(s) under {}px", count, pixels));
            });
        debug("SAM3 object presence guard installed=" + values::bool_str(installed));
    }
    // A null gate is a normal result here: the session commands test `_size_gate` before they use
    // it.
    _size_gate = sam3_size_gate::install(model);
    debug(std::string("SAM3 size gate installed=") + (_size_gate ? "True" : "False"));
    debug("SAM3 one-object overlap rule installed=" + values::bool_str(sam3_overlap_rule::install(model)));
    // The flag belongs to the model object, so it has to be set again on each newly built model.
    video_model->tracker->model->use_stateless_refinement = false;
    debug("use_stateless_refinement=False (SAM3 has remove_object signature bug)");
}

}  // namespace tsy::maskserver
