// A child program for the server program test: a server whose serving and clean-up leave
// their last words in the buffers of the C and C++ streams, ending as its one argument
// says ("serve", "fail" or "exit-now").
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "cli/server_base/server_main.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "serve";
    tsy::base_server::ServerProgram program;
    program.prepare = [mode](int, char**) {
        tsy::base_server::Launch launch;
        if (mode == "exit-now") {
            std::cout << "exit at once";
            launch.exit_now = 2;
            return launch;
        }
        launch.serve = [mode] {
            std::cout << "served";
            if (mode == "fail") throw std::runtime_error("the serving failed");
        };
        return launch;
    };
    program.clean_up = [] {
        std::printf("cleaned up");
        std::clog << " with a last word";
    };
    program.failure_prefix = "probe: ";
    tsy::base_server::server_main(program, argc, argv);
}
