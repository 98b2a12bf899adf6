#pragma once
// The segmentation tracker client: drives the segmentation model server child. One
// method per server command; `params` carries the command's keyword parameters.
#include <filesystem>
#include <memory>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/clients/engine.h"

namespace tsy::clients {

// A request on a video session failed because the server that held the session ended
// during it (a crash, a kill): not a refusal of the request, and nothing more can be done
// in that session. Callers that pass over a refused prompt let this one through.
class SessionLostError : public ServerError {
public:
    using ServerError::ServerError;
};

// The frame view a session reads was moved aside, or its name linked elsewhere, while the
// server read it by its path: what the session saw is not the project's frames, and nothing
// more can be done in it.
class FrameViewMovedError : public SessionLostError {
public:
    using SessionLostError::SessionLostError;
};

// What park() answers.
enum class ParkState {
    PARKED,      // the model moved to host memory; the card is free
    EMPTY,       // the server held nothing on the card; it stays running
    NOT_PARKED,  // the client could not park
};

// The callbacks of one tracker request; each may be empty.
struct TrackerCallbacks {
    OnProgress on_progress{};
    OnStatus on_status{};
    CheckCancel check_cancel{};
    OnShortage on_shortage{};
    OnRecord on_frame_mask{};
};

class SAM3Tracker : public Engine, public Cancellable {
public:
    // --- What the residency calls -------------------------------------------------------
    // Pushes pending model parameter overrides (an object of named values). Optional.
    virtual bool offers_configure_model() const { return false; }
    virtual void configure_model(const Json& /*overrides*/) {}
    // Starts and readies the server ahead of its first use; a mapping, possibly empty.
    virtual Json warmup(bool preheat_weights) = 0;
    // Moves the model to host memory, keeping the server. Optional.
    virtual bool offers_park() const { return false; }
    virtual ParkState park() { return ParkState::NOT_PARKED; }
    // The inner child wrapper, whose cancel stands in when the client offers none.
    virtual std::shared_ptr<Cancellable> inner_wrapper() const { return nullptr; }
    // Ends the server process.
    virtual void shutdown() = 0;

    // --- What the tracking pipeline calls ----------------------------------------------
    // Each answer is a mapping; an empty one when the server answered nothing.
    virtual Json segment_frame_interactive(const Json& params, const TrackerCallbacks& callbacks = {}) = 0;
    // image_path, base_mask_path, points, point_labels, output_path
    virtual Json edit_frame_mask(const Json& params) = 0;
    virtual bool offers_reclaim_vram() const { return true; }
    virtual Json reclaim_vram() = 0;
    // The frames folder, then frame_range, subset_root, another_pass_follows, frames_key,
    // shared_memory, ...; answers "session_id".
    virtual Json start_video_session(const std::filesystem::path& frames_dir, const Json& params,
                                     const TrackerCallbacks& callbacks = {}) = 0;
    // session_id and one prompt's keywords; possibly "obj_id" and a memory report.
    virtual Json add_prompt(const Json& params) = 0;
    // One on_frame_mask call per published mask while the call runs; answers
    // "lost_frames", "walked", "partial", "stop".
    virtual Json propagate(const Json& params, const TrackerCallbacks& callbacks) = 0;
    // keep_frames, cleanup_subset
    virtual void close_video_session(const std::string& session_id, const Json& params = Json::object()) = 0;
    virtual bool offers_release_plate_store() const { return true; }
    virtual void release_plate_store() = 0;
    virtual bool offers_release_frames() const { return true; }
    virtual void release_frames() = 0;
};

// What the tracker is made with.
struct SAM3TrackerOptions {
    std::string root{};               // the installation's base folder
    std::string device = "cpu";       // "cuda", "mps" or "cpu"
    bool offload_video_to_cpu = false;  // true exactly when device begins with "cuda"
};

}  // namespace tsy::clients
