/*
 * Runs an image model server's request loop and writes its answers and events. launch_server
 * parses the command line, builds the server through the factory and returns a closure that later
 * calls serve, which fills a ServeHooks and hands the reading to serve_lines. Events sent through
 * emit refresh last_activity_ under activity_lock_, while heartbeats go straight to emit_ and
 * leave the idle time they report untouched. One process-wide stop flag, asked before each line is
 * read, ends the loop.
 */
#include "cli/server_base/image_server.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <CLI/CLI.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::base_server {

namespace {

// Nothing here sets this back to false: once it is set, a later serve in the same process writes
// server_ready and then ends at its first keep_serving check.
std::atomic<bool> g_stop{false};

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The text a failed request is answered with: an EngineError is already a finished
// sentence; anything else carries its type so the parent can tell faults apart.
std::string failure_text(const std::exception& e) {
    if (dynamic_cast<const EngineError*>(&e)) return e.what();
    return describe_exception(e);
}

}  // namespace

bool stop_asked() { return g_stop.load() || interrupted(); }
void ask_stop() { g_stop.store(true); }

std::string keep_kernel_cache_apart() { return ""; }

BaseImageServer::BaseImageServer(std::string env, std::shared_ptr<emit_channel::ProtocolStream> emit_stream,
                                 std::shared_ptr<std::mutex> emit_lock)
    : env_(std::move(env)) {
    if (!emit_stream) throw std::invalid_argument("missing required argument: 'emit_stream'");
    if (!emit_lock) throw std::invalid_argument("missing required argument: 'emit_lock'");
    emit_ = emit_channel::make_emitter(std::move(emit_stream), std::move(emit_lock));
    last_activity_ = monotonic_now();
}

void BaseImageServer::_cap_before(const std::string&, const Json&) { cap_card(); }

// The time is stamped before the write, and activity_lock_ is released first, so a slow write does
// not hold up a thread that calls last_activity().
void BaseImageServer::emit(const Json& message) {
    {
        std::lock_guard<std::mutex> hold(activity_lock_);
        last_activity_ = monotonic_now();
    }
    emit_(message);
}

void BaseImageServer::_respond(const Json& req_id, bool success, const Json& data) {
    emit(Json{{"id", req_id}, {"type", "response"}, {"success", success}, {"data", data}});
}

void BaseImageServer::_progress(const Json& req_id, std::int64_t current, std::int64_t total,
                                const std::string& name) {
    emit(Json{{"id", req_id}, {"type", "progress"}, {"current", current}, {"total", total}, {"message", name}});
}

void BaseImageServer::_stage(const Json& req_id, const std::string& text) {
    emit(Json{{"id", req_id}, {"type", "stage"}, {"message", text}});
}

void BaseImageServer::_artifact(const Json& req_id, const Json& data) {
    emit(Json{{"id", req_id}, {"type", "artifact"}, {"data", data}});
}

void BaseImageServer::set_debug_sink(std::function<void(const std::string&)> sink) { debug_sink_ = std::move(sink); }

double BaseImageServer::heartbeat_interval() const {
    const std::string name = HEARTBEAT_ENV_PREFIX() + "_HEARTBEAT_SEC";
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr || values::strip_lower(raw).empty()) return 5.0;
    const std::optional<double> seconds = values::try_float(Json(std::string(raw)));
    // NaN is tested apart because it compares false with everything: the line below would turn it
    // into 0.0 and switch the heartbeats off. So "2.5" gives 2.5, "-1" gives 0.0 and "nan" gives
    // 5.0.
    if (!seconds || std::isnan(*seconds)) return 5.0;
    return *seconds > 0.0 ? *seconds : 0.0;
}

namespace {

// Sends heartbeats for one request while it is handled; they do not count as activity.
class Heartbeat {
public:
    // The first beat comes one interval after the start, so with 5 seconds a handler that runs for
    // 12 sends beats at about 5 and 10, and one that runs for 3 sends none. With an interval of
    // zero no thread starts, which is why the destructor asks joinable().
    Heartbeat(double interval, std::function<void()> beat) {
        if (interval <= 0.0) return;
        thread_ = std::thread([this, interval, beat = std::move(beat)] {
            std::unique_lock<std::mutex> hold(lock_);
            while (!over_) {
                if (wake_.wait_for(hold, std::chrono::duration<double>(interval), [&] { return over_; })) break;
                // The lock is dropped during the write so that the destructor can set over_
                // meanwhile; the loop condition then sees it without another wait.
                hold.unlock();
                // An exception that left the thread's function would end the whole process through
                // std::terminate.
                try {
                    beat();
                } catch (const std::exception&) {
                    // A heartbeat that cannot be written is lost; the request goes on.
                }
                hold.lock();
            }
        });
    }
    ~Heartbeat() {
        {
            // The flag is set under the lock so that the wake-up cannot fall between the thread's
            // look at over_ and its wait, which would make the join last up to a full interval.
            // The join also guarantees that no beat uses its captured pointers once the request is
            // over.
            std::lock_guard<std::mutex> hold(lock_);
            over_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool over_ = false;
    std::thread thread_;
};

}  // namespace

void BaseImageServer::_debug(const std::string& text) const {
    if (debug_sink_) {
        debug_sink_(text);
        return;
    }
    std::cerr << "[" + SERVER_NAME() + "] " + text + "\n" << std::flush;
}

void BaseImageServer::_mark_active_activity(const Json&) {
    std::lock_guard<std::mutex> hold(activity_lock_);
    last_activity_ = monotonic_now();
}

double BaseImageServer::last_activity() const {
    std::lock_guard<std::mutex> hold(activity_lock_);
    return last_activity_;
}

void image_request_rules(ServeHooks& hooks) {
    hooks.blank_before_size = true;
    hooks.null_params_are_empty = true;
}

void BaseImageServer::serve(CommandLines& lines) {
    ServeHooks hooks;
    hooks.emit = [this](const Json& message) { emit(message); };
    image_request_rules(hooks);
    hooks.keep_serving = [] { return !stop_asked(); };
    // The given `call` is left unused, so the table needs no "shutdown" entry. The stop flag goes
    // up first, so that work polling stop_asked() can end, and the answer is written only after
    // on_shutdown() has returned.
    hooks.shutdown = [this](const Request& request, const std::function<void()>&) {
        ask_stop();
        on_shutdown();
        _respond(request.id, true, Json{{"status", "shutdown"}});
    };
    hooks.around = [this](const Request& request, const std::function<void()>& call) {
        // Declared before the cap and the handler, so it beats during both. When either throws, it
        // is joined during unwinding, before the failed hook writes the answer.
        Heartbeat pulse(heartbeat_interval(), [this, req_id = request.id] {
            // The clock may be read just before another thread stamps new activity, which would
            // give a small negative difference; max turns that into 0. With the last activity at
            // 100.0 and the clock at 107.25, idle_sec is 7.25.
            const double idle = std::max(0.0, monotonic_now() - last_activity());
            emit_(Json{{"type", "heartbeat"}, {"id", req_id}, {"idle_sec", values::round_to(idle, 3)}});
        });
        // This runs inside the loop's failure guard: a std::exception from the cap becomes the
        // request's failure answer, and the handler does not run.
        _cap_before(request.command, request.params);
        call();
    };
    hooks.failed = [this](const Request& request, const std::exception& e) {
        _debug("command '" + request.command + "' failed: " + describe_exception(e));
        emit(failure_response(request.id, failure_text(e)));
    };
    try {
        // The table is asked for once server_ready is out.
        HandlerTable table;
        // serve_lines takes the table by reference and copies it into its lookup only after this
        // callback, so the assignment reaches it. On shutdown the hook has already called
        // on_shutdown(), and returning here keeps it from running twice.
        if (serve_lines(lines, table, hooks, [&] { table = handlers(); }) == LoopEnd::shutdown) return;
    } catch (const StopInterrupt&) {
        _debug("stopped on request");
    } catch (const Interrupted&) {
        _debug("interrupted");
    }
    // Reached after the end of input, a stop between lines or one of the two interrupts above. Any
    // other exception leaves serve without passing here.
    ask_stop();
    on_shutdown();
}

// A --help or a bad command line returns before the factory is called, so no server is built for
// it. The factory must not return null, since the name is read from its result at once.
Launch launch_server(const Factory& factory, const std::string& description, int argc, char** argv) {
    CLI::App app{description};
    std::string entry;
    std::string env;
    app.add_option("entry", entry, "The entry file that names this server")->required();
    app.add_option("--env", env, "The engine environment the parent started this server for");
    if (std::optional<int> status = parse_command_line(app, argc, argv)) return {.exit_now = status, .serve = {}};
    std::shared_ptr<BaseImageServer> server = factory(env);
    const std::string stem = std::filesystem::path(entry).stem().string();
    // A mismatch is only reported: an entry "hosts/a.py" has the stem "a", and the server still
    // goes by its own SERVER_NAME().
    if (stem != server->SERVER_NAME())
        server->_debug("entry file " + entry + " names '" + stem + "', serving as " + server->SERVER_NAME());
    install_interrupt_handler();
    start_parent_watchdog(server->SERVER_NAME());
    // std::function needs a closure that can be copied, hence the shared_ptr made from the
    // factory's unique_ptr; the server lives as long as a copy of this closure does. The line
    // reader is made only when the closure runs.
    return {.exit_now = std::nullopt, .serve = [server] {
                CommandLines lines = command_lines();
                server->serve(lines);
            }};
}

}  // namespace tsy::base_server
