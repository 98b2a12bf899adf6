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

std::atomic<bool> g_stop{false};

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
    if (!seconds || std::isnan(*seconds)) return 5.0;
    return *seconds > 0.0 ? *seconds : 0.0;
}

namespace {

// Sends heartbeats for one request while it is handled; they do not count as activity.
class Heartbeat {
public:
    Heartbeat(double interval, std::function<void()> beat) {
        if (interval <= 0.0) return;
        thread_ = std::thread([this, interval, beat = std::move(beat)] {
            std::unique_lock<std::mutex> hold(lock_);
            while (!over_) {
                if (wake_.wait_for(hold, std::chrono::duration<double>(interval), [&] { return over_; })) break;
                hold.unlock();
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

void BaseImageServer::serve(CommandLines& lines) {
    emit(Json{{"type", "server_ready"}});
    HandlerTable table = handlers();
    std::map<std::string, Handler> by_name(table.begin(), table.end());
    auto fail = [&](const Json& req_id, const std::string& text) {
        emit(Json{{"id", req_id}, {"type", "response"}, {"success", false}, {"data", Json{{"error", text}}}});
    };
    try {
        while (!stop_asked()) {
            std::optional<std::string> raw = lines.next();
            if (!raw) break;
            std::string_view text(*raw);
            while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
            while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
            if (text.empty()) continue;
            if (raw->size() > DEFAULT_MAX_LINE_BYTES) {
                emit(Json{{"type", "error"}, {"message", "request line exceeds size limit"}});
                continue;
            }
            Json request;
            try {
                request = json::loads(text);
            } catch (const std::exception& e) {
                emit(Json{{"type", "error"}, {"message", std::string("Invalid JSON: ") + e.what()}});
                continue;
            }
            if (!request.is_object()) {
                emit(Json{{"type", "error"}, {"message", "request must be a JSON object"}});
                continue;
            }
            const Json req_id = request.contains("id") ? request["id"] : Json("");
            const Json command = request.contains("command") ? request["command"] : Json("");
            const Json params = request.contains("params") && !request["params"].is_null() ? request["params"]
                                                                                            : Json::object();
            if (!command.is_string()) {
                fail(req_id, "command must be a string");
                continue;
            }
            if (!params.is_object()) {
                fail(req_id, "params must be an object");
                continue;
            }
            const std::string name = command.get<std::string>();
            if (name == "shutdown") {
                ask_stop();
                on_shutdown();
                _respond(req_id, true, Json{{"status", "shutdown"}});
                return;
            }
            auto it = by_name.find(name);
            if (it == by_name.end()) {
                fail(req_id, "Unknown command: " + name);
                continue;
            }
            try {
                Heartbeat pulse(heartbeat_interval(), [this, req_id] {
                    const double idle = std::max(0.0, monotonic_now() - last_activity());
                    emit_(Json{{"type", "heartbeat"}, {"id", req_id}, {"idle_sec", values::round_to(idle, 3)}});
                });
                _cap_before(name, params);
                it->second(req_id, params);
            } catch (const std::exception& e) {
                _debug("command '" + name + "' failed: " + describe_exception(e));
                fail(req_id, failure_text(e));
            }
        }
    } catch (const StopInterrupt&) {
        _debug("stopped on request");
    } catch (const Interrupted&) {
        _debug("interrupted");
    }
    ask_stop();
    on_shutdown();
}

int run_server(const Factory& factory, const std::string& description, int argc, char** argv) {
    CLI::App app{description};
    std::string entry;
    std::string env;
    app.add_option("entry", entry, "The entry file that names this server")->required();
    app.add_option("--env", env, "The engine environment the parent started this server for");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e, std::cerr, std::cerr);
        return 2;
    }
    std::unique_ptr<BaseImageServer> server = factory(env);
    const std::string stem = std::filesystem::path(entry).stem().string();
    if (stem != server->SERVER_NAME())
        server->_debug("entry file " + entry + " names '" + stem + "', serving as " + server->SERVER_NAME());
    install_interrupt_handler();
    start_parent_watchdog(server->SERVER_NAME());
    CommandLines lines = command_lines();
    server->serve(lines);
    return 0;
}

}  // namespace tsy::base_server
