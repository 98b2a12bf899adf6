// The engine read-ahead over the recording client fakes.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/holefill/engine_ahead.h"
#include "backend/holefill/tests/test_support.h"

namespace engine_ahead_test {

using namespace holefill_test_support;
using hf::detail::EngineAhead;
using tsy::testing::eventually;
using tsy::logging::Level;
using namespace std::chrono_literals;

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::string name = tsy::testing::read_file(e.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

bool thread_named(const std::string& name) {
    for (const auto& n : thread_names())
        if (n == name) return true;
    return false;
}

// A preload that waits until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
    std::atomic<std::thread::id> preload_thread{};
    void wait() {
        preload_thread = std::this_thread::get_id();
        entered = true;
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

class Ahead : public ServiceTest {};

TEST_F(Ahead, PreloadsOnItsOwnThreadWithoutTheGpuLockAndJoinWaitsForIt) {
    Gate gate;
    std::atomic<bool> lock_free_in_preload{false};
    fakes.setup_void = [&](tsy::clients::testing::FakeVoidWrapper& w) {
        w.on_call = [&](const tsy::clients::testing::Call& call) -> tsy::Json {
            if (call.op == "void.preload") {
                lock_free_in_preload = !service->_gpu_lock.owner().has_value();
                gate.wait();
            }
            return nullptr;
        };
    };
    EngineAhead ahead(*service, "model_full_load", "480x832");
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    EXPECT_NE(gate.preload_thread.load(), std::this_thread::get_id());
    EXPECT_TRUE(thread_named("void-load-ahead"));
    EXPECT_TRUE(lock_free_in_preload);
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        ahead.join();
        joined = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(joined.load());  // still preloading
    gate.release();
    joiner.join();
    EXPECT_TRUE(joined.load());
    ahead.join();  // after the end: at once
    const auto calls = fakes.log->calls();
    ASSERT_EQ(fakes.log->count("void.preload"), 1u);
    for (const auto& c : calls) {
        if (c.op == "void.preload") {
            EXPECT_EQ(c.params, (tsy::Json{{"gpu_memory_mode", "model_full_load"}, {"sample_size", "480x832"}}));
        }
    }
    // The client stays the service's.
    EXPECT_EQ(service->_void_wrapper.get(), fakes.void_wrappers().front());
}

TEST_F(Ahead, AFailingPreloadIsLoggedOnceAndJoinReturns) {
    fakes.setup_void = [](tsy::clients::testing::FakeVoidWrapper& w) {
        w.failures["preload"] = "load_model is not built into this server yet";
    };
    EngineAhead ahead(*service, "model_cpu_offload_and_qfloat8", "384x672");
    ahead.join();
    const auto info = lines(Level::info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "cleanup engine was not loaded ahead; the run loads it\\x0a"
                       "ServerError: load_model is not built into this server yet");
}

TEST_F(Ahead, AFailingClientLeavesNoThreadAndTheLockFree) {
    fakes.void_hook = [](const fs::path&) { throw tsy::EngineError("the removal server cannot start"); };
    // A thread of an earlier read-ahead may still be on its way out after its join.
    ASSERT_TRUE(eventually([] { return !thread_named("void-load-ahead"); }));
    EXPECT_THROW(EngineAhead(*service, "model_full_load", "384x672"), tsy::EngineError);
    EXPECT_FALSE(service->_gpu_lock.owner().has_value());
    EXPECT_FALSE(thread_named("void-load-ahead"));
    EXPECT_EQ(fakes.log->count("void.preload"), 0u);
}

// A run that fails before it joins leaves its preload running; the thread keeps the client
// alive by itself and lets it go when the preload ends.
TEST_F(Ahead, AnAbandonedPreloadCoOwnsTheClientUntilItEnds) {
    Gate gate;
    // A client of the test's own: the fakes' factory keeps every client it made.
    auto own = std::make_shared<tsy::clients::testing::FakeVoidWrapper>(fakes.log);
    own->on_call = [&](const tsy::clients::testing::Call& call) -> tsy::Json {
        if (call.op == "void.preload") gate.wait();
        return nullptr;
    };
    service->_void_wrapper.set(own);
    std::weak_ptr<tsy::clients::VoidWrapper> client = own;
    own.reset();
    {
        EngineAhead ahead(*service, "model_full_load", "384x672");
        ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    }
    // The run's cancellation empties the residency slot, as a failed run does.
    service->_void_wrapper.set(nullptr);
    EXPECT_FALSE(client.expired());
    gate.release();
    EXPECT_TRUE(eventually([&] { return client.expired() && !thread_named("void-load-ahead"); }));
}

}  // namespace engine_ahead_test
