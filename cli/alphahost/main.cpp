// The matting host: started by the parent's Hostlink as
// "alphahost <folder>/matting_server.py --env <env>", it holds one matting engine and
// serves the engine line protocol on its standard input and output.
#include <iostream>

#include "backend/base/core/startup.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/alphahost/server.h"
#include "cli/server_base/emit_channel.h"
#include "cli/server_base/image_server.h"
#include "cli/server_base/server_main.h"

int main(int argc, char** argv) {
    namespace base_server = tsy::base_server;
    base_server::ServerProgram program;
    program.start_up = [] {
        tsy::startup::init_process();
        // Frames pass from the reader to the preparation pool to the engine: a freed one
        // must leave the process, or the host outgrows the memory its budgets hold it to.
        tsy::memory_budget::give_large_blocks_back();
    };
    program.prepare = [](int argc, char** argv) {
        // The protocol channel comes first, so that nothing printed later reaches it.
        tsy::emit_channel::install_emit_channel();
        tsy::alphahost::PREFETCH();
        std::string cache = base_server::keep_kernel_cache_apart();
        if (cache.empty()) cache = "the driver's own";
        std::cerr << "[matting_server] CUDA kernel cache: " << cache << "\n" << std::flush;
        return base_server::launch_server(tsy::alphahost::factory,
                                          tsy::tsy_text::not_text("Matting engines, out of the UI process"), argc,
                                          argv);
    };
    program.failure_prefix = "[matting_server] ";
    base_server::server_main(program, argc, argv);
}
