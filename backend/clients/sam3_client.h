#pragma once
// The segmentation tracker client that drives the real segmentation server (maskserver)
// as a child process through one Hostlink proxy, started with the server's own command
// line: "<program> --checkpoint-dir <model folder> --server".
//
// One request per method; server events reach the callbacks on the calling thread before
// the method returns, and the response's data is the answer. A failed answer or a dead
// child raises ServerError; a callback's failure (a cancel above all) ends the child and
// the next request starts a new one.
//
// Frame numbering is the client's: a video session over `frame_range` runs on 0-based
// views of those frames (hard links, else copies) in a folder of the client's own under
// `subset_root`. The callers' clip frame indices become view indices on the way out, and
// the window's first frame travels as `frame_offset`, so that what the server writes and
// answers is named in clip indices again.
//
// Threads: one request at a time. Every request holds the client's request lock from the
// send to the answer, so a second thread waits for the first (a preview from the
// interface thread waits for a propagation on the same child); a callback that calls
// back into the client gets ServerError instead of waiting for itself. cancel() and
// shutdown() take no request lock.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/clients/sam3_tracker.h"
#include "backend/clients/child_link.h"
#include "backend/engine_host/hostlink.h"

namespace tsy::clients {

namespace fs = std::filesystem;

inline constexpr std::string_view SAM3_SERVER_PROGRAM = "maskserver";
inline constexpr std::string_view SAM3_ENV = "sam3env";
inline constexpr std::string_view SAM3_DISPLAY_NAME = "SAM3";

// The name of this process's view folder of the frames `first` to `last`:
// "frames_<first>_<last>_<session>", the session a random id of this process; its owner
// record lies beside it (process_owner::record_beside).
std::string view_folder_name(std::int64_t first, std::int64_t last);

// A view's frames: each 0-based link in the view folder and the project's frame it is.
using ViewFrames = std::vector<std::pair<fs::path, fs::path>>;

struct SAM3Timeouts {
    double startup = 120.0;
    double control = 120.0;    // ping, configure, reclaim, release, close
    // An idle server's park or unload: freeing its memory is quick, and a server that
    // stopped answering would otherwise hold the caller (a switch, a hand-over of the
    // card) for the control bound. A release that does not answer in time ends the server.
    double idle_release = 15.0;
    double load = 3600.0;      // load_model, warmup
    double frame = 600.0;      // one-frame commands and prompts
    double session = 3600.0;   // start_video_session (frame decoding, the acceleration build)
    double propagate = 6 * 3600.0;
};

struct SAM3ClientOptions {
    SAM3TrackerOptions tracker{};
    std::optional<fs::path> program{};         // none: <root>/cli/maskserver or the build tree's
    std::optional<fs::path> checkpoint_dir{};  // none: the inventory's "sam3" folder under root
    SAM3Timeouts timeouts{};
    std::optional<std::map<std::string, std::string>> extra_env{};
    // The server reads no stop file: the process-tree stop's grace for one would only hold
    // a cancel back before the kill that ends the child anyway.
    hostlink::Tuning tuning = [] {
        hostlink::Tuning t;
        t.stop_grace_sec = 0.0;
        return t;
    }();
};

// The server program for the install `root` (as find_void_server_program does).
fs::path find_sam3_server_program(const fs::path& root);

// Image files of a frames folder in natural order: the numbering of a clip's frames.
std::vector<fs::path> list_frame_files(const fs::path& frames_dir);

class SAM3Client : public SAM3Tracker {
public:
    explicit SAM3Client(SAM3ClientOptions options);
    ~SAM3Client() override;
    SAM3Client(const SAM3Client&) = delete;
    SAM3Client& operator=(const SAM3Client&) = delete;

    std::string type_name() const override { return "SAM3Tracker"; }

    // --- Residency -------------------------------------------------------------------------
    bool offers_configure_model() const override { return true; }
    void configure_model(const Json& overrides) override;
    Json warmup(bool preheat_weights) override;
    bool offers_park() const override { return true; }
    ParkState park() override;
    bool offers_unload() const override { return true; }
    // Drops the model of an idle, live child; never starts a child, never waits.
    void unload() override;
    void cancel() override;
    void shutdown() override;
    std::vector<weightdirs::ModelIdentity> model_files() const override;

    // --- Pipeline --------------------------------------------------------------------------
    Json segment_frame_interactive(const Json& params, const TrackerCallbacks& callbacks = {}) override;
    Json edit_frame_mask(const Json& params) override;
    Json reclaim_vram() override;
    Json start_video_session(const fs::path& frames_dir, const Json& params,
                             const TrackerCallbacks& callbacks = {}) override;
    Json add_prompt(const Json& params) override;
    Json propagate(const Json& params, const TrackerCallbacks& callbacks) override;
    // A session that ended with its child (a cancel, a crash) is closed without a request,
    // so the close starts no new server.
    void close_video_session(const std::string& session_id, const Json& params = Json::object()) override;
    void release_plate_store() override;
    void release_frames() override;

    // --- Further commands of the server --------------------------------------------------
    Json ping();
    Json load_model(const Json& params = Json::object());
    Json segment_frame(const Json& params);
    // Any command, for what has no method of its own.
    Json command(const std::string& name, const Json& params, const TrackerCallbacks& callbacks = {});

    std::vector<std::string> argv() const;
    std::optional<int> child_pid() const;
    // The frame-view folder of the current session window, none without one.
    std::optional<fs::path> current_view() const;

private:
    struct View {
        fs::path folder;
        fs::path frames_dir;
        std::int64_t first = 0;
        std::int64_t last = 0;
        ViewFrames frames{};
        // The folder as it was made (device, inode): the server reads it by its path, so a
        // request that read it counts only while the path still leads there.
        unsigned long long dev = 0, ino = 0;
    };
    // A session the server opened: the clip index of its first frame, and the child that
    // holds it (a session ends with its child).
    struct Session {
        std::int64_t offset = 0;
        std::optional<int> child{};
    };

    std::shared_ptr<hostlink::Hostlink> make_link() const;
    std::shared_ptr<hostlink::Hostlink> live_link();
    Json send(const std::string& command, const Json& params, double timeout, const TrackerCallbacks* callbacks);
    // The same for a caller that holds its turn already.
    Json send_held(const std::string& command, const Json& params, double timeout, const TrackerCallbacks* callbacks);
    // Builds (or keeps) the 0-based views of [first, last] of frames_dir under subset_root.
    fs::path build_view(const fs::path& frames_dir, const fs::path& subset_root, std::int64_t first,
                        std::int64_t last);
    void drop_view();
    // Refuses (FrameViewMovedError naming it) the current view once its path no longer leads to
    // the folder built: moved aside, or its name linked elsewhere, while the server read it.
    void check_view_in_place() const;
    std::int64_t offset_of(const Json& params) const;
    // The pid of the live child, none without one.
    std::optional<int> live_child() const;

    SAM3ClientOptions options_;
    fs::path program_;
    fs::path checkpoint_dir_;

    RequestGate requests_;
    RenewableLink link_;

    // Guarded by the request lock.
    std::optional<View> view_{};
    std::map<std::string, Session> sessions_{};
    mutable std::mutex view_mutex_;  // for current_view() from other threads
};

std::shared_ptr<SAM3Tracker> make_default_sam3_client(const SAM3TrackerOptions& options);

// `message` with every frame of a view named as the project's frame it stands for: the
// server reads a session's frames through the view's 0-based hard links, and what it says
// of one (a frame refused, unreadable) must name the file the user has, not the link.
std::string with_project_frame_names(std::string message, const ViewFrames& frames);

}  // namespace tsy::clients
