// The object-removal model server: started by the object-removal client as a child
// process with the paths of its models, it serves the engine line protocol on its
// standard input and output until it is told to shut down or its input ends.
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/staging.h"
#include "cli/erasehost/video_reader.h"
#include "cli/server_base/server_main.h"

namespace {

namespace fs = std::filesystem;
namespace base_server = tsy::base_server;

std::optional<fs::path> given(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return fs::path(text);
}

base_server::Launch launch(int argc, char** argv) {
    using namespace tsy::erasehost;
    read_video_as_builds_do();

    CLI::App app{"VOID CogVideoX-Fun persistent inference server"};
    std::string void_root, model_path, transformer_path, transformer_path_pass2, raft_weights;
    bool server_switch = false;
    app.add_option("--void-root", void_root, "Path to the void-model repo (src/void-model)")->required();
    app.add_option("--model-path", model_path, "Path to CogVideoX-Fun-V1.5-5b-InP directory")->required();
    app.add_option("--transformer-path", transformer_path, "Path to void_pass1.safetensors")->required();
    app.add_option("--transformer-path-pass2", transformer_path_pass2,
                   "Path to void_pass2.safetensors (optional \u2014 enables predict_pass2)");
    app.add_option("--raft-weights", raft_weights,
                   "Path to RAFT-large weights for Pass 2's noise warp (with --transformer-path-pass2)");
    app.add_flag("--server", server_switch, "Run as persistent server");
    // Standard output now lies behind the protocol stream: the help goes there.
    const base_server::CommandLineRoads roads{
        .help_to = [](const std::string& help) { module_state().emit_stream->write_all(help); },
        .help_with_errors = true};
    if (auto status = base_server::parse_command_line(app, argc, argv, roads)) return {.exit_now = status, .serve = {}};
    if (!server_switch) {
        debug("Non-server mode is not supported; pass --server.");
        return {.exit_now = 2, .serve = {}};
    }

    // Staging folders of servers that were killed are nobody's any more.
    tsy::erasehost::detail::sweep_stale_staging();
    base_server::start_parent_watchdog("void_server");
    auto server = std::make_shared<VoidServer>(void_root, model_path, transformer_path, given(transformer_path_pass2),
                                               given(raft_weights));
    base_server::install_interrupt_handler();
    return {.exit_now = std::nullopt, .serve = [server] { server->run_loop(); }};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tsy::erasehost;
    base_server::ServerProgram program;
    program.start_up = [] {
        tsy::subprocess::ignore_sigpipe();
        // Before any thread starts: a stop (a cancel stops the server this way) takes the
        // staged copies of the inputs with it.
        tsy::erasehost::detail::remove_staging_on_stop();
        // The clip's frames pass from the decoder to the fill's threads to the writers: a
        // freed one must leave the process, or each thread's heap keeps the frames it
        // freed and the server stays at more than it holds.
        tsy::memory_budget::give_large_blocks_back();
        start_up();
    };
    program.prepare = launch;
    program.interrupted = [] { debug("Server interrupted"); };
    program.clean_up = [] { cleanup_cuda(); };
    program.failure_prefix = "erasehost: unhandled failure: ";
    base_server::server_main(program, argc, argv);
}
