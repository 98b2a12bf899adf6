#include "cli/server_base/server_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "cli/server_base/base_server.h"

namespace tsy::base_server {

namespace {

int launch_and_serve(const ServerProgram& program, int argc, char** argv) {
    Launch launch = program.prepare(argc, argv);
    if (launch.exit_now) return *launch.exit_now;
    std::exception_ptr failure;
    try {
        if (launch.serve) launch.serve();
    } catch (const Interrupted&) {
        if (!program.interrupted) throw;
        program.interrupted();
    } catch (...) {
        failure = std::current_exception();
    }
    if (program.clean_up) program.clean_up();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

// Ends the process once everything it wrote has left its buffers: the C and C++ streams
// and the loggers are flushed, and what would still run after that is left out. That is
// the destructors of static objects, the libraries' among them (the tensor library takes
// its operator tables apart one by one, the image library joins its worker threads, whose
// ends give their stacks back page by page), which only free memory and end threads that
// the end of the process takes with it anyway, and cost tens of milliseconds after a
// server's last line.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::clog.flush();
    std::cerr.flush();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build checks for leaks at the process's normal end.
    std::exit(status);
#else
    std::_Exit(status);
#endif
}

}  // namespace

void server_main(const ServerProgram& program, int argc, char** argv) {
    int status = 1;
    // What the start-up fails by (a thread it cannot start in a room of few tasks among
    // others) ends the server with its words, as a failure of the serving does.
    try {
        cpu_budget::size_library_threads();
        if (program.start_up) program.start_up();
        frame_blocks::install();
        status = launch_and_serve(program, argc, argv);
    } catch (const std::exception& e) {
        std::cerr << program.failure_prefix << describe_exception(e) << std::endl;
    }
    end_process(status);
}

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, const CommandLineRoads& roads) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        if (!roads.help_to) return app.exit(e);
        roads.help_to(app.help());
        return 0;
    } catch (const CLI::ParseError& e) {
        if (roads.help_with_errors) std::cerr << app.help() << "\n";
        app.exit(e, std::cerr, std::cerr);
        return 2;
    }
    return std::nullopt;
}

}  // namespace tsy::base_server
