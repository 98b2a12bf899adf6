#pragma once
// The tracker's run-time additions of a card build, as the CPU engine answers them. A card
// build shares frame memory between sessions, clears stray masks whose object score is
// low, gates sessions by their size and keeps one object per pixel where objects overlap;
// the CPU engine carries each object with optical flow on its own and holds no card
// memory, so none of these has anything to attach to. Each says so honestly: installs
// give false or none, switches report off (shared memory only grants what the engine's
// session state lets it: nothing, unless its test switch says otherwise).
#include <functional>
#include <memory>

namespace tsy::segmentation {
struct InferenceState;
}  // namespace tsy::segmentation

namespace tsy::maskserver {

struct SizeGate;

namespace sam3_shared_memory {
// Shared frame memory on the video model: not on the CPU engine. Gives false.
bool install(const void* video_model);
// Switches shared memory on or off for one session's inference state (none: nothing to
// switch); gives whether it is on. It can be on only where the state says it may be
// granted, which on the CPU engine is only under the engine's fault-injection switch.
bool enable(segmentation::InferenceState* inference_state, bool on);
}  // namespace sam3_shared_memory

namespace sam3_object_score_guard {
// Whether the object presence guard is to be installed: off on the CPU engine.
bool guard_enabled();
// The guard that clears masks whose object score says the object is absent; the CPU
// engine has no object score. Gives false; `on_suppress` is never called.
bool install_object_presence_guard(const void* video_model,
                                   const std::function<void(long long count, long long pixels)>& on_suppress);
}  // namespace sam3_object_score_guard

namespace sam3_size_gate {
// The size gate on the video model: none on the CPU engine.
std::shared_ptr<SizeGate> install(const void* video_model);
}  // namespace sam3_size_gate

namespace sam3_overlap_rule {
// The one-object-per-pixel rule where tracked objects overlap: not on the CPU engine,
// whose objects are carried apart. Gives false.
bool install(const void* video_model);
}  // namespace sam3_overlap_rule

}  // namespace tsy::maskserver
