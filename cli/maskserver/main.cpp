// The segmentation model server: started by the segmentation tracker client as a child
// process with the checkpoint folder, it serves the engine line protocol on its standard
// input and output until it is told to shut down or its input ends.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/base/core/startup.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/server.h"
#include "cli/server_base/server_main.h"

namespace {

namespace base_server = tsy::base_server;

base_server::Launch launch(int argc, char** argv) {
    using namespace tsy::maskserver;
    CLI::App app{"SAM3 CLI wrapper"};
    std::string checkpoint_dir;
    bool server_switch = false;
    app.add_option("--checkpoint-dir", checkpoint_dir, "Path to SAM 3.1 weights directory")->required();
    // Accepted for the callers that pass it; the program has no other mode.
    app.add_flag("--server", server_switch, "Run as persistent server (JSON-RPC over stdin/stdout)");
    if (auto status = base_server::parse_command_line(app, argc, argv, {.help_with_errors = true}))
        return {.exit_now = status, .serve = {}};

    auto server = std::make_shared<SAM3Server>(checkpoint_dir);
    base_server::install_interrupt_handler();
    return {.exit_now = std::nullopt, .serve = [server] { server->run_loop(); }};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tsy::maskserver;
    base_server::ServerProgram program;
    program.start_up = [] {
        tsy::startup::init_process();
        // Frames and the engine's frame-sized arrays pass between the reader and the
        // engine's threads: a freed one must leave the process, or the server grows by
        // what it no longer holds until the kernel ends it at its group's limit.
        tsy::memory_budget::give_large_blocks_back();
        start_up();
    };
    program.prepare = launch;
    program.interrupted = [] { debug("Server interrupted"); };
    program.clean_up = [] { cleanup(); };
    program.failure_prefix = "maskserver: unhandled failure: ";
    base_server::server_main(program, argc, argv);
}
