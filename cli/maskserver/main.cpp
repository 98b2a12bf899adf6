// The segmentation model server: started by the segmentation tracker client as a child
// process with the checkpoint folder, it serves the engine line protocol on its standard
// input and output until it is told to shut down or its input ends.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/startup.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/server.h"

namespace {

int run(int argc, char** argv) {
    using namespace tsy::maskserver;
    namespace base_server = tsy::base_server;
    CLI::App app{"SAM3 CLI wrapper"};
    std::string checkpoint_dir;
    bool server_switch = false;
    app.add_option("--checkpoint-dir", checkpoint_dir, "Path to SAM 3.1 weights directory")->required();
    // Accepted for the callers that pass it; the program has no other mode.
    app.add_flag("--server", server_switch, "Run as persistent server (JSON-RPC over stdin/stdout)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << app.help() << "\n";
        app.exit(e, std::cerr, std::cerr);
        return 2;
    }

    SAM3Server server(checkpoint_dir);
    base_server::install_interrupt_handler();
    std::exception_ptr failure;
    try {
        server.run_loop();
    } catch (const base_server::Interrupted&) {
        debug("Server interrupted");
    } catch (...) {
        failure = std::current_exception();
    }
    cleanup();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tsy::startup::init_process();
    tsy::maskserver::start_up();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "maskserver: unhandled failure: " << tsy::describe_exception(e) << std::endl;
        return 1;
    }
}
