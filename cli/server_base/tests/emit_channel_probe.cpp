// A child program for the protocol channel test: after the channel is installed it
// prints through every road a library takes to standard output, and writes protocol
// lines from several threads at once.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/server_base/emit_channel.h"

int main() {
    std::printf("before the channel\n");  // still buffered: must reach the protocol first
    auto [stream, lock] = tsy::emit_channel::install_emit_channel();
    auto emit = tsy::emit_channel::make_emitter(stream, lock);
    std::printf("stray printf\n");
    std::fflush(stdout);
    std::cout << "stray cout" << std::endl;
    [[maybe_unused]] ssize_t n = ::write(1, "stray write\n", 12);
    emit(tsy::Json{{"type", "server_ready"}, {"text", "caf\xC3\xA9"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&emit, t] {
            for (int i = 0; i < 200; ++i)
                emit(tsy::Json{{"thread", t}, {"i", i}, {"pad", std::string(5000, static_cast<char>('a' + t))}});
        });
    for (auto& th : threads) th.join();
    return 0;
}
