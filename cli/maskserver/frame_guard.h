#pragma once
// The pre-frame guard: lets a propagation look at the card before the video model infers
// each frame, instead of only after a frame has come out. Installed on the video model, it
// makes the model call the hook that a run stores in the session's inference state under
// EXTERNAL_FRAME_GUARD_KEY, with the session frame index and the pass direction; a true
// answer ends the stream before that frame is inferred.
#include <string>

namespace tsy::segmentation {
class Sam3VideoModel;
}

namespace tsy::maskserver::sam3_frame_guard {

// The inference state's key of the pre-frame hook.
inline constexpr const char* EXTERNAL_FRAME_GUARD_KEY = "tessaly_pre_frame_guard";

// Wires the guard into the model; true when the model now calls the hook.
bool install_external_frame_guard(segmentation::Sam3VideoModel& model);

}  // namespace tsy::maskserver::sam3_frame_guard
