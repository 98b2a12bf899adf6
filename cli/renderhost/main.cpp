// renderhost: the render-farm job server program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/escape.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/renderhost/renderhost.h"

int main(int argc, char** argv) {
    tsy::startup::init_process();
    tsy::memory_budget::give_large_blocks_back();
    tsy::frame_blocks::install();
    int code = 1;
    try {
        code = tsy::renderhost::main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "renderhost: " << tsy::values::escape_controls(tsy::describe_exception(e)) << std::endl;
    }
    // The GPU workers still run after a supervised session: the process ends without
    // waiting for them or running the destructors they might still use.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
