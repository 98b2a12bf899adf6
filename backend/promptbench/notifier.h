#pragma once
// The hub of signals through which a segmentation session announces changes to its
// layers, folders, keyframes and prompts. The user interface connects to them and refreshes
// from them instead of polling; with nothing connected, emitting does nothing.
// Every argument is an integer; a layer identifier is the object_id of the layer or folder.
#include <cstdint>

#include "backend/base/core/signal.h"

namespace tsy::promptbench {

class SessionNotifier {
public:
    SessionNotifier() = default;
    SessionNotifier(const SessionNotifier&) = delete;
    SessionNotifier& operator=(const SessionNotifier&) = delete;

    // (layer id, frame index)
    Signal<std::int64_t, std::int64_t> prompt_added;
    Signal<std::int64_t, std::int64_t> prompt_removed;
    Signal<std::int64_t, std::int64_t> keyframe_cleared;
    // (instance id, frame index): a track made the keyframe's stored form over (its box
    // snapped to the search's, its prompt mask named) and is about to stamp masks with it.
    // Whoever keeps the session on disk writes that keyframe before returning: masks a
    // killed track leaves are then read against the keyframe they were made from.
    Signal<std::int64_t, std::int64_t> keyframe_made_over;
    // (layer id)
    Signal<std::int64_t> layer_added;
    Signal<std::int64_t> layer_removed;
    Signal<std::int64_t> layer_changed;
    // Declared for the user interface; no session operation emits it.
    Signal<> session_reset;
};

}  // namespace tsy::promptbench
