// The publish queue: batches in order on its own thread, a bounded hand-over, and a
// failing batch that stops the publishing and is raised by close.
#include "backend/base/core/publish_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace publish_queue_test {

using tsy::publish_queue::PublishQueue;

struct Log {
    std::mutex mu;
    std::vector<int> published;
    std::thread::id thread;
    void add(int v) {
        std::lock_guard lock(mu);
        published.push_back(v);
        thread = std::this_thread::get_id();
    }
};

TEST(PublishQueue, PublishesEveryBatchInOrderOnItsOwnThreadBeforeCloseReturns) {
    Log log;
    PublishQueue<std::vector<int>> queue([&](std::vector<int>& batch) {
        for (int v : batch) log.add(v);
    }, "sam3-publish-with-a-long-name", 2);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(queue.put({2 * i, 2 * i + 1}));
    queue.close();
    std::vector<int> want(40);
    for (int i = 0; i < 40; ++i) want[i] = i;
    EXPECT_EQ(log.published, want);
    EXPECT_NE(log.thread, std::this_thread::get_id());
    EXPECT_FALSE(queue.put({99})) << "a closed queue takes nothing";
}

TEST(PublishQueue, PutWaitsWhileTheBoundIsReached) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> finished{0};
    PublishQueue<int> queue([&](int&) {
        open.wait();
        ++finished;
    }, "bounded", 1);
    ASSERT_TRUE(queue.put(1));  // taken by the worker, held at the gate
    // With one batch waiting the next put can only return once the worker took it, which
    // it does only after the first batch is done.
    int seen_when_returned = -1;
    std::thread producer([&] {
        queue.put(2);
        queue.put(3);
        seen_when_returned = finished.load();
    });
    gate.set_value();
    producer.join();
    EXPECT_GE(seen_when_returned, 1);
    queue.close();
    EXPECT_EQ(finished.load(), 3);
}

TEST(PublishQueue, AFailingBatchStopsThePublishingAndCloseRaisesIt) {
    Log log;
    std::promise<void> failed;
    PublishQueue<int> queue([&](int& v) {
        if (v == 2) {
            failed.set_value();
            throw std::runtime_error("disk full while writing obj_1.0002.png");
        }
        log.add(v);
    }, "failing", 8);
    queue.put(1);
    queue.put(2);
    failed.get_future().wait();
    // Whatever is put after the failure is dropped, not published.
    for (int i = 3; i < 6; ++i) queue.put(i);
    try {
        queue.close();
        ADD_FAILURE() << "close did not raise";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full while writing obj_1.0002.png");
    }
    EXPECT_EQ(log.published, std::vector<int>{1});
    EXPECT_TRUE(queue.failed());
    EXPECT_NO_THROW(queue.close()) << "the failure is raised once";
}

}  // namespace publish_queue_test
