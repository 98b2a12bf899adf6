/*
 * Checks a signal that calls its connected receivers on emit. Connecting gives a token, and
 * disconnecting with that token removes the receiver once. The tests cover the order of calls,
 * empty callables, a receiver that removes itself during an emit, and use from several threads.
 */
#include "backend/base/core/signal.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace signal_test {

using tsy::Signal;

TEST(Signal, EmitWithoutReceiversDoesNothing) {
    Signal<int, int> two;
    Signal<> none;
    two.emit(1, 2);
    none.emit();
    EXPECT_EQ(two.receiver_count(), 0u);
    // Zero is what connecting an empty callable returns, so it must not match a receiver.
    EXPECT_FALSE(two.disconnect(0));
    EXPECT_FALSE(two.disconnect(12345));
}

TEST(Signal, ReceiversRunInConnectionOrderUntilDisconnected) {
    Signal<int, std::string> sig;
    std::vector<std::string> seen;
    auto a = sig.connect([&](int n, std::string s) { seen.push_back("a" + std::to_string(n) + s); });
    auto b = sig.connect([&](int n, std::string s) { seen.push_back("b" + std::to_string(n) + s); });
    EXPECT_NE(a, b);
    sig.emit(1, "x");
    EXPECT_TRUE(sig.disconnect(a));
    EXPECT_FALSE(sig.disconnect(a));
    sig.emit(2, "y");
    EXPECT_EQ(seen, (std::vector<std::string>{"a1x", "b1x", "b2y"}));
}

TEST(Signal, EmptyCallableIsNotConnected) {
    Signal<int> sig;
    EXPECT_EQ(sig.connect({}), 0u);
    EXPECT_EQ(sig.receiver_count(), 0u);
}

TEST(Signal, ReceiverMayDisconnectItselfWhileRunning) {
    Signal<> sig;
    int calls = 0;
    // Declared before connecting because the receiver captures it by reference and reads it during
    // the emit, after it has been assigned.
    Signal<>::Token token = 0;
    token = sig.connect([&] {
        ++calls;
        sig.disconnect(token);
    });
    sig.emit();
    sig.emit();
    EXPECT_EQ(calls, 1);
}

TEST(Signal, ConnectAndEmitFromSeveralThreads) {
    Signal<int> sig;
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto token = sig.connect([&](int n) { total += n; });
                sig.emit(1);
                sig.disconnect(token);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sig.receiver_count(), 0u);
    // A lower bound: 4 threads emit 200 times each and reach at least their own receiver, giving
    // 800, and receivers connected by other threads at that moment can add more.
    EXPECT_GE(total.load(), 800);
}

}  // namespace signal_test
