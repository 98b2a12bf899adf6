#pragma once
// The request loop of an image model server (the matting host and the servers like it):
// one server object with a command table, the writers of its answers and events, the
// hooks the loop calls around each command, and the start of the program around it.
//
// Threads: the loop calls the handlers one at a time on its own thread, which also takes
// stop requests. The writers and stop_asked() may be called from any thread; each
// protocol line is written whole under the emit lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "cli/server_base/base_server.h"
#include "cli/server_base/emit_channel.h"
#include "cli/server_base/serve_lines.h"
#include "cli/server_base/server_main.h"

namespace tsy::base_server {

// Seconds between the loop's looks for a stop request while it waits for work.
inline constexpr double STOP_POLL_S = 0.25;

// Thrown (it is no std::exception, so the handlers' failure guards let it pass) by work
// that ends because the host was asked to stop; the loop leaves in order on it.
struct StopInterrupt {};

// True once the parent asked this process to stop (an interrupt, or the end of input).
bool stop_asked();
// Marks the process as asked to stop (the loop does so on interrupt and at shutdown).
void ask_stop();

// Keeps the GPU driver's compiled-kernel cache apart for this process and describes it;
// empty when the driver's own cache stays in use (always so without a CUDA device).
std::string keep_kernel_cache_apart();

// Sets the reading rules of an image model server's loop in `hooks`: a line of blanks
// alone is blank whatever its length, and null params are empty ones.
void image_request_rules(ServeHooks& hooks);

class BaseImageServer {
public:
    // std::invalid_argument naming the missing one when emit_stream or emit_lock is null.
    BaseImageServer(std::string env, std::shared_ptr<emit_channel::ProtocolStream> emit_stream,
                    std::shared_ptr<std::mutex> emit_lock);
    virtual ~BaseImageServer() = default;
    BaseImageServer(const BaseImageServer&) = delete;
    BaseImageServer& operator=(const BaseImageServer&) = delete;

    virtual std::string SERVER_NAME() const = 0;
    virtual std::string HEARTBEAT_ENV_PREFIX() const = 0;

    // A new table on each call, in the server's order.
    virtual HandlerTable handlers() = 0;
    // Called before each handler; the base version caps the process's card share.
    virtual void _cap_before(const std::string& command, const Json& params);
    virtual void on_shutdown() {}
    virtual void on_cleanup() {}
    virtual bool is_loaded() const { return false; }
    virtual Json snapshot() const { return Json::object(); }

    // The request's one answer.
    void _respond(const Json& req_id, bool success, const Json& data);
    void _progress(const Json& req_id, std::int64_t current, std::int64_t total, const std::string& name);
    void _stage(const Json& req_id, const std::string& text);
    void _artifact(const Json& req_id, const Json& data);
    // One diagnostic line on standard error, with the server's bracketed name (or to the
    // sink a test set).
    void _debug(const std::string& text) const;
    void set_debug_sink(std::function<void(const std::string&)> sink);
    // Counts the request as busy now, for work that sends no events.
    void _mark_active_activity(const Json& req_id);

    const std::string& env() const { return env_; }
    // Seconds on the monotonic clock of the last sign of work (any event or the mark).
    double last_activity() const;

    // Serves request lines until "shutdown", the end of input or a stop. While a handler
    // runs, a heartbeat {"type": "heartbeat", "id", "idle_sec"} goes out every
    // heartbeat_interval() seconds, so that the parent can tell a busy host from a hung one.
    void serve(CommandLines& lines);

    // <HEARTBEAT_ENV_PREFIX>_HEARTBEAT_SEC: seconds between heartbeats, default 5; zero or
    // a negative number turns them off, text that is no number keeps the default.
    double heartbeat_interval() const;

protected:
    void emit(const Json& message);

private:
    std::string env_;
    emit_channel::Emitter emit_;
    mutable std::mutex activity_lock_;
    double last_activity_ = 0.0;
    std::function<void(const std::string&)> debug_sink_;
};

using Factory = std::function<std::unique_ptr<BaseImageServer>(const std::string& env)>;

// The launch of one server for server_main: reads "<entry file> --env <env>" (the entry's
// stem names the server), builds the server once through `factory`, and serves standard
// input when the launch's serving runs.
Launch launch_server(const Factory& factory, const std::string& description, int argc, char** argv);

}  // namespace tsy::base_server
