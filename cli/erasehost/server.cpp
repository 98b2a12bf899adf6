/*
 * Prepares the process for a JSON request loop and runs that loop for one server object. start_up
 * has to come first: it fills the shared module state with the event writer, the private request
 * descriptor and the cache folders, and the loop reads requests from that descriptor. Requests
 * then pass through the hooks to a handler, which answers through _respond, and that ends in the
 * stored event writer. Log text goes to standard error instead, apart from the answers. Loaded
 * model parts live in the server object until _unload drops them together.
 */
#include "cli/erasehost/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/gpu/allocator_env.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/gpu_availability.h"
#include "cli/erasehost/request_rules.h"
#include "cli/server_base/serve_lines.h"
#include "engines/erase_cpu/console.h"
#include "engines/erase_cpu/repository.h"

namespace tsy::erasehost {

// ---------------------------------------------------------------------------------------
// Start-up

void debug(const std::string& msg) {
    std::cerr << "[void_cli] " << msg << '\n';
    std::cerr.flush();
}

// A string is logged as its bare text, without the quotes and escapes that serializing would add;
// any other value is logged as JSON.
void debug(const Json& msg) {
    if (msg.is_string()) return debug(msg.get<std::string>());
    debug(json::dumps(msg));
}

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

// With overwrite at 0 a value already in the environment wins, even one that turns the codec off.
void enable_openexr_unless_present() { ::setenv("OPENCV_IO_ENABLE_OPENEXR", "1", /*overwrite=*/0); }

// Moves the request stream off descriptor 0, so code that reads standard input meets end of file
// instead of swallowing a request line. The duplicate is numbered 3 or higher, clear of the
// standard streams, and is not inherited by executed programs. A second call would duplicate
// /dev/null, so call it once; the caller owns the result.
int guard_console_input() {
    const int request_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (request_fd < 0) throw std::system_error(errno, std::generic_category(), "duplicating standard input");
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "opening /dev/null");
    if (::dup2(null_fd, 0) < 0) {
        // Saved first because close may overwrite errno, and the exception has to report why dup2
        // failed.
        const int err = errno;
        ::close(null_fd);
        throw std::system_error(err, std::generic_category(), "pointing standard input at /dev/null");
    }
    ::close(null_fd);
    return request_fd;
}

void no_stdin_input(const std::string&) {
    throw std::runtime_error(
        "void_cli: interactive console input is forbidden under the JSON-RPC protocol; a module "
        "(most likely an optional dependency of the noise-warp package) is missing from the compute "
        "environment; standard error shows the failed on-demand installation call");
}

void install_console_prompt_guard() {
    // The lambda promises a string but needs no return statement, since no_stdin_input always
    // throws.
    erase_cpu::console_input() = erase_cpu::ConsoleInputFn([](const std::string& prompt) -> std::string {
        no_stdin_input(prompt);
    });
}

void start_up() {
    ModuleState& m = module_state();
    m.APP_ROOT = app_paths::install_root();
    // Before the tensor library's first allocation, so the setting governs it from the start.
    allocator_env::configure_allocator(ALLOCATOR_OPTIONS);
    enable_openexr_unless_present();
    auto [stream, lock] = emit_channel::install_emit_channel();
    m.emit_stream = stream;
    m.emit_lock = lock;
    auto probe = device_probe::probe();
    if (probe->cuda_available()) {
        probe->allow_tf32_matmul(true);
        probe->allow_tf32_cudnn(true);
    }
    m.request_fd = guard_console_input();
    install_console_prompt_guard();
    // Built from the stream and lock stored above; until this assignment emit() throws
    // logic_error.
    m.emit = emit_channel::make_emitter(m.emit_stream, m.emit_lock);
    m.NOISE_CACHE_ROOT = app_paths::cache_root() / "void_warped_noise";
    m.PROMPT_CACHE_ROOT = app_paths::cache_root() / "void_prompt_embeds";
}

void cleanup_cuda() {
    base_server::cleanup_cuda({.synchronize = false, .log = [](const std::string& line) { debug(line); }});
}

void emit(const Json& event) {
    const auto& writer = module_state().emit;
    if (!writer) throw std::logic_error("the server's event writer is not set up");
    writer(event);
}

// ---------------------------------------------------------------------------------------
// Server record

namespace {

// Absolute, links resolved as far as the path exists; a missing path is accepted as is.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// An empty path counts as not given, so the optional members hold either nothing or a resolved
// path, and testing for presence is enough.
std::optional<fs::path> resolved_optional(const std::optional<fs::path>& p) {
    if (!p || p->empty()) return std::nullopt;
    return resolved(*p);
}

}  // namespace

VoidServer::VoidServer(const fs::path& void_root_, const fs::path& model_path_, const fs::path& transformer_path_,
                       const std::optional<fs::path>& transformer_path_pass2_,
                       const std::optional<fs::path>& raft_weights_)
    : void_root(resolved(void_root_)),
      model_path(resolved(model_path_)),
      transformer_path_pass1(resolved(transformer_path_)),
      transformer_path_pass2(resolved_optional(transformer_path_pass2_)),
      raft_weights(resolved_optional(raft_weights_)) {
    _inject_void_sys_path();
}

// The first-pass folder is the answer when nothing is loaded, and also when "pass2" is loaded but
// no second-pass folder was configured.
fs::path VoidServer::transformer_path() const {
    if (_loaded_pass && *_loaded_pass == "pass2" && transformer_path_pass2) return *transformer_path_pass2;
    return transformer_path_pass1;
}

void VoidServer::_inject_void_sys_path() {
    const fs::path cogvideox_fun = void_root / "inference" / "cogvideox_fun";
    // Each goes to the front unless present, so the repository folder ends up first.
    for (const fs::path& folder : {cogvideox_fun, cogvideox_fun.parent_path(), void_root})
        erase_cpu::prepend_search_path(folder);
}

// ---------------------------------------------------------------------------------------
// Request loop

namespace detail {

int threads_in_room(int wanted, int pools) { return cpu_budget::threads_in_room(wanted, pools); }

}  // namespace detail

namespace {

// The test hook: a library-style print on standard output, then a wait that an interrupt
// cuts short.
void test_stall() {
    const char* raw = std::getenv(TEST_STALL_ENV);
    if (!raw || !*raw) return;
    char* end = nullptr;
    const long ms = std::strtol(raw, &end, 10);
    // Text without leading digits, zero and negative numbers mean no stall; trailing text is
    // ignored, so "250ms" waits 250 milliseconds.
    if (end == raw || ms <= 0) return;
    std::printf("library print through printf\n");
    std::fflush(stdout);
    std::cout << "library print through std::cout" << std::endl;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked between sleeps of 10 ms, so an interrupt ends the wait after about one sleep
        // rather than at the deadline.
        if (base_server::interrupted()) throw base_server::Interrupted{};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Each entry captures this server's address, so the table must not outlive the server or be used
// with another one.
std::vector<std::pair<std::string, VoidServer::Handler>> VoidServer::handler_table() {
    auto bind = [this](void (VoidServer::*method)(const Json&, const Json&)) {
        return Handler([this, method](const Json& id, const Json& params) { (this->*method)(id, params); });
    };
    return {
        {"ping", bind(&VoidServer::handle_ping)},
        {"load_model", bind(&VoidServer::handle_load_model)},
        {"predict", bind(&VoidServer::handle_predict)},
        {"predict_pass2", bind(&VoidServer::handle_predict_pass2)},
        {"unload", bind(&VoidServer::handle_unload)},
        {"shutdown", bind(&VoidServer::handle_shutdown)},
    };
}

void VoidServer::run_loop() {
    base_server::CommandLines lines = base_server::command_lines({.fd = module_state().request_fd});
    run_loop(lines);
}

void VoidServer::run_loop(base_server::CommandLines& lines, std::vector<std::pair<std::string, Handler>> handlers) {
    // An empty list selects the server's own commands; a caller that passes handlers replaces the
    // whole table, with nothing merged in.
    if (handlers.empty()) handlers = handler_table();
    base_server::ServeHooks hooks;
    hooks.emit = [](const Json& event) { emit(event); };
    request_rules(hooks);
    hooks.refuse = [this](const Json& req_id, const std::string& text) {
        _respond(req_id, false, Json{{"error", text}});
    };
    hooks.shutdown = [](const base_server::Request&, const std::function<void()>& call) {
        test_stall();
        call();
    };
    // The stall comes before the handler, so an interrupt during it throws and the command's work
    // never starts.
    hooks.around = [](const base_server::Request&, const std::function<void()>& call) {
        test_stall();
        call();
    };
    // The full description goes to the log, while the client gets only the exception's own message
    // under "error".
    hooks.failed = [this](const base_server::Request& request, const std::exception& e) {
        debug("Command " + request.command + " failed:\n" + describe_exception(e));
        _respond(request.id, false, Json{{"error", std::string(e.what())}});
    };
    base_server::serve_lines(lines, handlers, hooks, [] { debug("Server ready, waiting for commands..."); });
    debug("Server loop ended");
}

void VoidServer::_respond(const Json& req_id, bool success, const Json& data) {
    // An interrupt abandons the request in hand: its answer is never written.
    if (base_server::interrupted()) throw base_server::Interrupted{};
    // A ping with id "a1" is answered as {"id": "a1", "type": "response", "success": true, "data":
    // {...}}; the id is what lets a client match answer to request.
    Json message = Json::object();
    message["id"] = req_id;
    message["type"] = "response";
    message["success"] = success;
    message["data"] = data;
    emit(message);
}

void VoidServer::handle_ping(const Json& req_id, const Json&) {
    Json data = Json::object();
    data["model_loaded"] = static_cast<bool>(_pipeline);
    const Json fields = gpu_availability::cuda_ping_fields();
    if (!fields.is_object()) throw TypeError("the GPU report is not a mapping");
    // Report fields are copied last, so one named "model_loaded" would replace the value set
    // above.
    for (const auto& [key, value] : fields.items()) data[key] = value;
    _respond(req_id, true, data);
}

void VoidServer::handle_unload(const Json& req_id, const Json&) {
    _unload();
    _respond(req_id, true, Json{{"status", "unloaded"}});
}

// Only frees the model and answers; nothing here ends the loop.
void VoidServer::handle_shutdown(const Json& req_id, const Json&) {
    _unload();
    _respond(req_id, true, Json{{"status", "shutdown"}});
}

// Works with nothing loaded too, as resetting an empty member does nothing. The members are
// released before cleanup_cuda because GPU memory still held by live tensors cannot be given back.
// The reuse flag and the pass name are cleared along with the pipeline, so neither describes a
// model that is gone.
void VoidServer::_unload() {
    _pipeline.reset();
    _vae.reset();
    _generator.reset();
    _config.reset();
    _config_ok_for_reuse = false;
    _loaded_pass.reset();
    cleanup_cuda();
    debug("Pipeline unloaded");
}

}  // namespace tsy::erasehost
