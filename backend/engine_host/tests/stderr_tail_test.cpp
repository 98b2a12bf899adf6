/*
 * Checks the bounded store of an engine child's last error lines: which lines it keeps, which it
 * hands back as failures, and how its hint quotes them. The last test follows the order bind, add,
 * finished, settle across two threads.
 */
#include "backend/engine_host/stderr_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using tsy::stderr_tail::StderrTail;
using namespace std::chrono_literals;

namespace stderr_tail_test {

TEST(StderrTail, KeepsTheLastLinesAndNotesFailures) {
    // With room for three, the fourth line pushes out "loading".
    StderrTail tail(3);
    EXPECT_EQ(tail.add("loading"), std::nullopt);
    EXPECT_EQ(tail.add("RuntimeError: CUDA out of memory"), "RuntimeError: CUDA out of memory");
    EXPECT_EQ(tail.add("Traceback (most recent call last):"), "Traceback (most recent call last):");
    EXPECT_EQ(tail.add("step 4"), std::nullopt);
    EXPECT_EQ(tail.lines(), (std::vector<std::string>{"RuntimeError: CUDA out of memory",
                                                      "Traceback (most recent call last):", "step 4"}));
}

TEST(StderrTail, HintQuotesTheTailAndNamesTheLog) {
    StderrTail tail;
    EXPECT_EQ(tail.hint("/logs/x.log"), "");
    for (int i = 0; i < 20; ++i) tail.add("line " + std::to_string(i));
    const std::string hint = tail.hint("/logs/x.log");
    EXPECT_EQ(hint.find("line 7\n"), std::string::npos) << "only the last lines";
    EXPECT_NE(hint.find("\n  line 8\n"), std::string::npos) << hint;
    EXPECT_NE(hint.find("\n  line 19\n"), std::string::npos) << hint;
    EXPECT_EQ(hint.substr(hint.size() - std::string("Full log: /logs/x.log").size()), "Full log: /logs/x.log");
}

TEST(StderrTail, BindForgetsThePreviousChildAndSettleWaitsForTheDrain) {
    StderrTail tail;
    tail.settle(0.0);  // nothing bound: returns at once
    tail.add("first child");
    const auto ticket = tail.bind();
    EXPECT_TRUE(tail.lines().empty());

    std::thread drain([&] {
        std::this_thread::sleep_for(20ms);
        tail.add("last words");
        tail.finished(ticket);
    });
    // The 30 seconds are an upper bound: settle returns once finished is called with the ticket,
    // after about 20 ms.
    tail.settle(30.0);
    EXPECT_EQ(tail.lines(), std::vector<std::string>{"last words"});
    // The thread uses the tail by reference, and destroying an unjoined std::thread ends the
    // program.
    drain.join();

    tail.bind();  // a drain that never finishes: the bound applies
    tail.settle(0.05);
}

}  // namespace stderr_tail_test
