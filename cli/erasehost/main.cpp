// The object-removal model server: started by the object-removal client as a child
// process with the paths of its models, it serves the engine line protocol on its
// standard input and output until it is told to shut down or its input ends.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/subprocess.h"
#include "cli/erasehost/server.h"
#include "cli/erasehost/video_reader.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> given(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return fs::path(text);
}

int run(int argc, char** argv) {
    using namespace tsy::erasehost;
    namespace base_server = tsy::base_server;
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Standard output now lies behind the protocol stream: the help goes there.
        module_state().emit_stream->write_all(app.help());
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.help() << "\n";
        app.exit(e, std::cerr, std::cerr);
        return 2;
    }
    if (!server_switch) {
        debug("Non-server mode is not supported; pass --server.");
        return 2;
    }

    base_server::start_parent_watchdog("void_server");
    VoidServer server(void_root, model_path, transformer_path, given(transformer_path_pass2), given(raft_weights));
    base_server::install_interrupt_handler();
    std::exception_ptr failure;
    try {
        server.run_loop();
    } catch (const base_server::Interrupted&) {
        debug("Server interrupted");
    } catch (...) {
        failure = std::current_exception();
    }
    cleanup_cuda();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tsy::subprocess::ignore_sigpipe();
    tsy::erasehost::start_up();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "erasehost: unhandled failure: " << tsy::describe_exception(e) << std::endl;
        return 1;
    }
}
