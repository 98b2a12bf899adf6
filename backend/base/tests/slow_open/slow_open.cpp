// A library whose opening lasts until the test that opens it says so. Its constructor, which
// the dynamic loader runs while it holds its lock, notes that it has begun in the file
// TSY_SLOW_OPEN_BEGAN names, then waits (ten seconds at most) for the file TSY_SLOW_OPEN_GO
// names. Without the two settings it returns at once.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

__attribute__((constructor)) void hold_the_opening() {
    const char* began = std::getenv("TSY_SLOW_OPEN_BEGAN");
    const char* go = std::getenv("TSY_SLOW_OPEN_GO");
    if (!began || !go) return;
    std::ofstream(began) << "begun\n";
    std::error_code ec;
    for (int i = 0; i < 2000 && !std::filesystem::exists(go, ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
