// The layer read-ahead: order, depth, hand-over without waiting, failures at their turn,
// and stopping the reader when the pass leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/alphaflow/layers_ahead.h"

namespace layers_ahead_test {

namespace af = tsy::alphaflow;
using namespace std::chrono_literals;
using tsy::logging::LogCapture;
using tsy::logging::Level;

// Records which items the reader started, and lets a test wait for a count.
struct Started {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> items;

    void add(int item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(item);
        changed.notify_all();
    }
    int highest() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty() ? -1 : items.back();
    }
    void wait_for_count(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return items.size() >= n; });
    }
};

std::vector<std::string> warnings(const LogCapture& capture) {
    return capture.messages(af::LOGGER_NAME, Level::warning);
}

TEST(LayersAhead, EmptyItemsHandOutNothing) {
    LogCapture capture;
    {
        auto ahead = af::_layers_ahead(std::vector<int>{}, [](const int& i, const af::StopCheck&) { return i; });
        EXPECT_FALSE(ahead->ready_next());
        int handed = 0;
        for (auto& pair : *ahead) handed += pair.first + 1;
        EXPECT_EQ(handed, 0);
    }
    EXPECT_TRUE(warnings(capture).empty());
}

TEST(LayersAhead, ASlowConsumerKeepsTheReaderAtMostDepthAhead) {
    Started started;
    const std::vector<int> items{0, 1, 2, 3, 4, 5};
    auto ahead = af::_layers_ahead(items, [&](const int& i, const af::StopCheck&) {
        started.add(i);
        return i * 10;
    });
    std::vector<std::pair<int, int>> handed;
    for (auto& [item, record] : *ahead) {
        // While the pass holds item k the reader may finish k + 1 and read k + 2, no more.
        const int bound = std::min(item + 2, static_cast<int>(items.size()) - 1);
        started.wait_for_count(static_cast<std::size_t>(bound) + 1);
        std::this_thread::sleep_for(15ms);
        EXPECT_EQ(started.highest(), bound) << "holding item " << item;
        handed.emplace_back(item, record);
    }
    EXPECT_EQ(handed, (std::vector<std::pair<int, int>>{{0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}));
    EXPECT_EQ(started.items, items);
}

TEST(LayersAhead, ReadyNextNeverWaitsAndRemovesNothing) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    Started done;
    auto ahead = af::_layers_ahead(std::vector<std::string>{"a", "b"}, [&](const std::string& item,
                                                                          const af::StopCheck&) {
        if (item == "a") {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return release; });
        }
        done.add(item == "a" ? 0 : 1);
        return item + "!";
    });
    EXPECT_FALSE(ahead->ready_next()) << "before item 0 is analysed";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    done.wait_for_count(2);
    // The reader stores a record just after its function returns: poll, each call must answer at once.
    const auto ready_soon = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto ready = ahead->ready_next();
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            ready = ahead->ready_next();
        }
        return ready;
    };
    const auto ready = ready_soon();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (std::pair<std::string, std::string>{"a", "a!"}));
    EXPECT_EQ(ahead->next(), ready) << "the same pair is handed out";
    EXPECT_EQ(ready_soon(), (std::pair<std::string, std::string>{"b", "b!"}));
    EXPECT_EQ(ahead->next(), (std::pair<std::string, std::string>{"b", "b!"}));
    EXPECT_FALSE(ahead->ready_next()) << "after the last item";
    EXPECT_FALSE(ahead->next());
}

TEST(LayersAhead, AFailureIsRaisedAtItsItemsTurnAndNothingAfterItIsRead) {
    Started started;
    std::atomic<bool> failed{false};
    auto ahead = af::_layers_ahead(std::vector<int>{0, 1, 2, 3, 4}, [&](const int& i, const af::StopCheck&) {
        started.add(i);
        if (i == 2) {
            failed = true;
            throw tsy::ValueError("mask 2 is unreadable");
        }
        return i;
    });
    EXPECT_EQ(ahead->next(), (std::pair<int, int>{0, 0}));
    EXPECT_EQ(ahead->next(), (std::pair<int, int>{1, 1}));
    while (!failed) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ahead->ready_next()) << "the next entry is a failure";
    try {
        ahead->next();
        ADD_FAILURE() << "item 2 was handed out";
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "mask 2 is unreadable");
    }
    EXPECT_FALSE(ahead->next());
    EXPECT_EQ(started.items, (std::vector<int>{0, 1, 2}));
}

TEST(LayersAhead, LeavingEarlyStopsTheReaderWithoutAWord) {
    LogCapture capture;
    {
        SCOPED_TRACE("the reader waits for room");
        Started started;
        {
            auto ahead = af::_layers_ahead(
                std::vector<int>{0, 1, 2, 3, 4},
                [&](const int& i, const af::StopCheck&) {
                    started.add(i);
                    return i;
                },
                1);
            for (auto& pair : *ahead) {
                EXPECT_EQ(pair.first, 0);
                started.wait_for_count(2);
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(started.items, (std::vector<int>{0, 1}));
    }
    {
        SCOPED_TRACE("the reader is inside an analysis that checks for a stop");
        std::atomic<bool> in_analysis{false}, stopped{false};
        try {
            auto ahead = af::_layers_ahead(std::vector<int>{0, 1}, [&](const int& i, const af::StopCheck& should_stop) {
                if (i == 0) return i;
                in_analysis = true;
                try {
                    for (;;) {
                        should_stop();
                        std::this_thread::sleep_for(1ms);
                    }
                } catch (const af::detail::LookaheadStopped&) {
                    stopped = true;
                    throw;
                }
            });
            ahead->next();
            while (!in_analysis) std::this_thread::sleep_for(1ms);
            throw std::runtime_error("the pass failed");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the pass failed");
        }
        EXPECT_TRUE(stopped);
    }
    EXPECT_TRUE(warnings(capture).empty());
}

TEST(LayersAhead, AReaderPastTheJoinBoundIsLeftBehindWithOneWarning) {
    LogCapture capture;
    // Shared with the reader, which outlives the scope.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
        std::atomic<bool> in_analysis{false};
        std::atomic<int> analysed{0};
    };
    auto gate = std::make_shared<Gate>();
    try {
        auto ahead = af::_layers_ahead(std::vector<int>{0, 1, 2}, [gate](const int& i, const af::StopCheck&) {
            if (i == 1) {
                gate->in_analysis = true;
                std::unique_lock<std::mutex> lock(gate->mutex);
                gate->cv.wait(lock, [&] { return gate->release; });  // ignores the stop check
            }
            ++gate->analysed;
            return i;
        });
        ahead->next();
        while (!gate->in_analysis) std::this_thread::sleep_for(1ms);
        throw tsy::JobCancelledError("Clip 'shot' was cancelled");
    } catch (const tsy::JobCancelledError& e) {
        EXPECT_STREQ(e.what(), "Clip 'shot' was cancelled");
    }
    EXPECT_EQ(warnings(capture),
              (std::vector<std::string>{"matte-read-ahead did not stop within 2 s of the pass ending; a mask read is "
                                        "still running and is left behind"}));
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->release = true;
    }
    gate->cv.notify_all();
    // The reader left behind finishes its analysis and starts nothing more.
    while (gate->analysed < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate->analysed.load(), 2);
}

}  // namespace layers_ahead_test
