#pragma once
// The matting host's server object: one engine per process, its command table, and the
// handlers of load and memory_preflight. The commands that later builds of the host
// carry answer NotImplementedError until they are built.
//
// Threads: the handlers run one at a time on the base server's request thread, which
// owns every field.
#include <memory>
#include <optional>
#include <string>

#include "backend/base/core/json.h"
#include "cli/alphahost/engines.h"
#include "cli/server_base/image_server.h"

namespace tsy::alphahost {

namespace detail {
// Frames the feed holds decoded ahead: TESSALY_MATTING_PREFETCH, default 16. A value
// that is not a whole decimal number throws ValueError.
int read_prefetch();
}  // namespace detail

// Read once, on first use (the program reads it at start, so a bad value ends the host
// before it serves anything).
int PREFETCH();

class MattingServer : public base_server::BaseImageServer {
public:
    MattingServer(std::string env, std::shared_ptr<emit_channel::ProtocolStream> emit_stream,
                  std::shared_ptr<std::mutex> emit_lock);

    std::string SERVER_NAME() const override { return "matting_server"; }
    std::string HEARTBEAT_ENV_PREFIX() const override { return "TESSALY_MATTING"; }

    base_server::HandlerTable handlers() override;
    bool is_loaded() const override { return _engine && _engine->loaded(); }
    void on_shutdown() override;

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
    // Lets the engine go (its unload failing is only logged).
    void _release();
    void _drop_read_ahead() {}

    std::unique_ptr<Engine> _engine;
    std::unique_ptr<Engine> _prebuilt;
    std::optional<Json> _load_params;
};

std::unique_ptr<base_server::BaseImageServer> factory(const std::string& env);

}  // namespace tsy::alphahost
