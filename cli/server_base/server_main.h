#pragma once
// The program around a model server, the same for every server: its start-up, the
// reading of its command line, the serving, the clean-up however the serving ended, and
// the one line and status of a failure that ends it. Each server gives its own pieces.
#include <functional>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace tsy::base_server {

// What the command line asked for: an exit status at once, or the serving (which owns the
// server it built, so that the server ends with it).
struct Launch {
    std::optional<int> exit_now;
    std::function<void()> serve;
};

struct ServerProgram {
    // Runs first, outside the failure guard: a failure there ends the process unhandled.
    std::function<void()> start_up;
    // Reads the command line and builds the server; required.
    std::function<Launch(int argc, char** argv)> prepare;
    // Said when an interactive interrupt ended the serving; none: the interrupt is not
    // the program's to handle and goes on, past the clean-up.
    std::function<void()> interrupted;
    // Runs after the serving however it ended, before a failure goes on.
    std::function<void()> clean_up;
    // A failure that ends the program is written to standard error as this text and the
    // failure's description; the status is then 1.
    std::string failure_prefix;
};

// Runs `program` and ends the process with its exit status, once what it wrote is flushed,
// without running the destructors of static objects (only a failure that is no
// std::exception, such as an interrupt the program does not handle, goes on up instead).
[[noreturn]] void server_main(const ServerProgram& program, int argc, char** argv);

// How a server's command line answers --help and a bad command line.
struct CommandLineRoads {
    // The help text's writer; none: the command-line library's own (standard output).
    std::function<void(const std::string& help)> help_to{};
    // A bad command line prints the whole help (and a blank line) before the error.
    bool help_with_errors = false;
};

// Parses `argv` into `app`. None when it parsed and the server is to run; otherwise the
// exit status once the help or the error is written: the help's own status on --help,
// status 2 for an error on the command line.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, const CommandLineRoads& roads = {});

}  // namespace tsy::base_server
