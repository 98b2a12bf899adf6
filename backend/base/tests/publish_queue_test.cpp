// The publish queue: everything handed over is published before close returns, a
// publisher's failure comes back out, and leaving without close drops what waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/base/core/publish_queue.h"

namespace publish_queue_test {

using tsy::publish_queue::PublishQueue;

// Three workers call the publisher concurrently, so the set needs the mutex and the start hook's
// counter is atomic. Both are read after close, once the pieces are through. A set merges
// duplicates, so 50 entries prove that no value was lost, not that none was published twice.
TEST(PublishQueue, PublishesEveryPieceBeforeCloseReturns) {
    std::mutex lock;
    std::set<int> seen;
    std::atomic<int> started{0};
    PublishQueue<int> q([&](int& n) {
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(n);
    }, "test-publish", 3, [&] { ++started; });
    EXPECT_EQ(q.workers(), 3);
    for (int i = 0; i < 50; ++i) q.put(i);
    q.close();
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(started.load(), 3);
    q.close();  // a second close does nothing
}

TEST(PublishQueue, OneWorkerPublishesInOrderOnItsOwnThread) {
    std::vector<int> published;
    // Neither this nor the vector is locked: a single worker writes them, and the test reads them
    // after close.
    std::thread::id thread;
    PublishQueue<std::vector<int>> q([&](std::vector<int>& batch) {
        for (int v : batch) published.push_back(v);
        thread = std::this_thread::get_id();
    }, "sam3-publish-with-a-long-name");
    // Batch i holds 2i and 2i+1, so 20 batches taken in order spell out 0 to 39.
    for (int i = 0; i < 20; ++i) q.put({2 * i, 2 * i + 1});
    q.close();
    std::vector<int> want(40);
    for (int i = 0; i < 40; ++i) want[i] = i;
    EXPECT_EQ(published, want);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(PublishQueue, AFailureComesBackOutOnce) {
    std::atomic<int> published{0};
    PublishQueue<int> q([&](int& n) {
        if (n == 3) throw std::runtime_error("could not publish 3");
        ++published;
    });
    bool surfaced = false;
    // The failure may surface from a later put or from close, depending on how far the worker has
    // got, so both stand inside the try.
    try {
        for (int i = 0; i < 20; ++i) q.put(i);
        q.close();
    } catch (const std::runtime_error& e) {
        surfaced = true;
        EXPECT_STREQ(e.what(), "could not publish 3");
    }
    EXPECT_TRUE(surfaced);
    // Pieces go in order, so 0, 1 and 2 are counted before 3 throws; 3 itself is never counted,
    // which keeps the total below 20.
    EXPECT_GE(published.load(), 3);
    EXPECT_LT(published.load(), 20);
}

TEST(PublishQueue, LeavingWithoutCloseDropsWhatWaits) {
    std::atomic<int> published{0};
    {
        PublishQueue<int> q([&](int&) { ++published; }, "test-publish", 1);
        q.put(1);
    }
    // Either count is right: the worker may or may not have taken the piece before the queue was
    // destroyed.
    EXPECT_LE(published.load(), 1);
    // Workers below one count as one.
    PublishQueue<int> q([&](int&) {}, "test-publish", 0);
    EXPECT_EQ(q.workers(), 1);
    q.close();
}

}  // namespace publish_queue_test
