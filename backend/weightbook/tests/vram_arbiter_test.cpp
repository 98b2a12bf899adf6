/*
 * Tests the registry of release callbacks through its public functions, with lambdas standing in
 * for engines. The cases cover the order of calls and the combined answer, a release that throws,
 * and a handle dropped while its release runs on another thread. The registry is process-wide, so
 * each test keeps its handles in local variables; their destruction empties it again before the
 * next test counts entries.
 */
#include "backend/weightbook/vram_arbiter.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"

namespace vram_arbiter_test {

using namespace tsy;

TEST(VramArbiter, ReleasesAskEveryRegisteredPartyOfTheirKind) {
    std::vector<std::string> calls;
    auto freeing = vram_arbiter::register_generation_release([&](const std::string& r) {
        calls.push_back("gen-a " + r);
        return true;
    });
    auto idle = vram_arbiter::register_generation_release([&](const std::string& r) {
        calls.push_back("gen-b " + r);
        return false;
    });
    auto matting = vram_arbiter::register_matting_release([&](const std::string& r) {
        calls.push_back("matting " + r);
        return false;
    });
    EXPECT_EQ(vram_arbiter::generation_release_count(), 2u);
    EXPECT_EQ(vram_arbiter::matting_release_count(), 1u);

    EXPECT_TRUE(vram_arbiter::release_generation_for_matting("sam3"));
    EXPECT_FALSE(vram_arbiter::release_matting_for_generation("ltx"));
    // Releases run in the order of registration, and gen-b is still asked after gen-a has answered
    // true.
    EXPECT_EQ(calls, (std::vector<std::string>{"gen-a sam3", "gen-b sam3", "matting ltx"}));

    freeing.reset();
    EXPECT_FALSE(vram_arbiter::release_generation_for_matting("sam3"));
    EXPECT_EQ(vram_arbiter::generation_release_count(), 1u);
}

TEST(VramArbiter, AFailingReleaseIsLoggedAndTheOthersStillRun) {
    logging::LogCapture logs;
    // Registered first, so it throws before the other release has its turn; a loop that stopped
    // there would leave later at 0.
    auto failing = vram_arbiter::register_generation_release(
        [](const std::string&) -> bool { throw EngineError("engine hung"); });
    std::atomic<int> later{0};
    auto other = vram_arbiter::register_generation_release([&](const std::string&) {
        ++later;
        return true;
    });
    EXPECT_TRUE(vram_arbiter::release_generation_for_matting("the matting host"));
    EXPECT_EQ(later.load(), 1);
    EXPECT_TRUE(logs.contains("Generation release for the matting host failed: EngineError: engine hung"));
}

TEST(VramArbiter, WithdrawingWaitsForACallUnderWay) {
    std::atomic<bool> inside{false}, finished{false};
    auto slow = vram_arbiter::register_matting_release([&](const std::string&) {
        // Set while the arbiter holds this entry's call lock, so the reset below cannot slip in
        // ahead of the call.
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
        return true;
    });
    std::thread caller([] { vram_arbiter::release_matting_for_generation("flux2"); });
    while (!inside) std::this_thread::yield();
    slow.reset();  // returns only once the call has ended
    EXPECT_TRUE(finished.load());
    caller.join();
}

}  // namespace vram_arbiter_test
