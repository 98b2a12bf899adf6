#pragma once
// The matting host's server object: one engine per process, its command table, the
// handlers of load, run, memory_preflight, warmup and unload, the read-ahead of the
// announced next request and the first-request watcher. The commands that later builds
// of the host carry answer NotImplementedError until they are built.
//
// Threads: the handlers run one at a time on the base server's request thread, which
// owns every field. The read-ahead slot (and the single-frame cache in it) is shared
// with the engine's last-window callback and the first-request watcher; it has its own
// lock (read_ahead.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/base/core/json.h"
#include "cli/alphahost/engines.h"
#include "cli/alphahost/frame_feed.h"
#include "cli/alphahost/read_ahead.h"
#include "cli/alphahost/run_request.h"
#include "cli/server_base/image_server.h"

namespace tsy::alphahost {

namespace detail {
// Frames the feed holds decoded ahead: TESSALY_MATTING_PREFETCH, default 16. A value
// that is not a whole decimal number throws ValueError.
int read_prefetch();
// Writes one review file; EngineError "could not write the review frame <disk>".
void publish_review_frame(std::int64_t disk, const std::string& recover_path, const cv::Mat& recovered);
}  // namespace detail

// Read once, on first use (the program reads it at start, so a bad value ends the host
// before it serves anything).
int PREFETCH();

// The modules warmup brings in, in the order of its answer, and the library each one
// stands for in this build (the first file of the list that loads).
struct WarmupModule {
    std::string name;
    std::vector<std::string> libraries;
};
const std::vector<WarmupModule>& WARMUP_MODULES();

class MattingServer : public base_server::BaseImageServer {
public:
    MattingServer(std::string env, std::shared_ptr<emit_channel::ProtocolStream> emit_stream,
                  std::shared_ptr<std::mutex> emit_lock);
    ~MattingServer() override;

    std::string SERVER_NAME() const override { return "matting_server"; }
    std::string HEARTBEAT_ENV_PREFIX() const override { return "TESSALY_MATTING"; }

    base_server::HandlerTable handlers() override;
    bool is_loaded() const override { return _engine && _engine->loaded(); }
    // The resident engine's name, or null.
    Json snapshot() const override;
    void on_shutdown() override;
    // No card cap ahead of the card-free host commands and the load of a card-free engine.
    void _cap_before(const std::string& command, const Json& params) override;

    void handle_warmup(const Json& req_id, const Json& params);
    void handle_load(const Json& req_id, const Json& params);
    void handle_run(const Json& req_id, const Json& params);
    void handle_memory_preflight(const Json& req_id, const Json& params);
    void handle_recover(const Json& req_id, const Json& params);
    void handle_trimap_flow(const Json& req_id, const Json& params);
    void handle_trimap_guarded_walks(const Json& req_id, const Json& params);
    void handle_temporal_smooth(const Json& req_id, const Json& params);
    void handle_unload(const Json& req_id, const Json& params);

    // Load progress of the engine: without a share a stage event, with one a progress
    // event of share × 1000 (halves to even) out of 1000.
    void _load_report(const Json& req_id, const std::string& message, std::optional<double> share);
    // Builds the named engine's CPU half ahead of its load: the seconds it took (2
    // places), or none (no such engine, one resident, no build-ahead, or it failed).
    std::optional<double> _prebuild(const Json& params);
    // Drops the read-ahead and the caches, forgets the engine, then unloads it (a failing
    // unload is only logged) and runs the base clean-up.
    void _release();

    RunRequest _parse_run(const Json& params, std::function<void(const std::string&)> stage = {}, bool dry = false);
    std::shared_ptr<FrameSourceBase> _open_source(const RunRequest& run,
                                                  std::function<void(const std::string&)> on_status = {});
    void _start_read_ahead(const Json& params);
    std::shared_ptr<FrameSourceBase> _take_read_ahead(const Json& params);
    void _drop_read_ahead();
    // The stop hook of one request's CPU work: marks the request active at every call and
    // throws base_server::StopInterrupt once the host was asked to stop.
    std::function<void()> _between_frames(const Json& req_id);
    // Watches for the parent's note of the first run while an engine that reads ahead
    // loads; the stop operation ends the watch, waiting for it at most the join bound.
    std::function<void()> _watch_for_first_request(const Json& load_params);

    std::shared_ptr<Engine> _engine;
    std::shared_ptr<Engine> _prebuilt;
    std::optional<Json> _load_params;

    // Tests: the join bound, the batch loader, the stop-poll step, the library loader of
    // warmup and the CUDA-context query.
    struct Tuning {
        double join_timeout = READER_JOIN_TIMEOUT;
        BatchLoader load_batch{};
        double stop_poll_s = base_server::STOP_POLL_S;
        std::function<void(const std::string& library)> load_library{};
        std::function<bool()> has_cuda_context{};
        // Engines beyond the table, looked up first (an engine under test).
        std::vector<std::pair<std::string, EngineMaker>> extra_engines{};
    };
    void tune(Tuning tuning);
    // Tests: where the host's diagnostic lines go (standard error when empty).
    void set_host_debug(DebugLine sink);
    const std::shared_ptr<ReadAheadSlot>& read_ahead_slot() const { return read_ahead_; }

private:
    std::shared_ptr<ReadAheadSlot> make_slot();
    const EngineMaker* find_maker(const std::string& name) const;
    Tuning tuning_;
    std::shared_ptr<DebugLine> host_debug_;
    std::shared_ptr<ReadAheadSlot> read_ahead_;
};

std::unique_ptr<base_server::BaseImageServer> factory(const std::string& env);

}  // namespace tsy::alphahost
