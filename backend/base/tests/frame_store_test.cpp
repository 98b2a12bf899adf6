/*
 * Drives the picture store with loaders that count their runs, then compares those counts with the
 * store's statistics and with pixel addresses. A test gives the store a byte budget and asks for
 * keys, passing a loader to run on a miss. The pictures have a known size, so what fits a budget
 * can be worked out by hand.
 */
#include "backend/base/clip/frame_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace frame_store_test {

namespace fst = tsy::frame_store;

// At the default side a picture takes 10 x 10 x 3 = 300 bytes; the value only tells pictures
// apart.
cv::Mat picture(int value, int side = 10) { return cv::Mat(side, side, CV_8UC3, cv::Scalar::all(value)); }

TEST(FrameStore, LoadsEachKeyOnceAndCountsIt) {
    fst::FrameStore store(1 << 20);
    int loads = 0;
    const cv::Mat a = store.get("a.png", [&] { ++loads; return picture(1); });
    const cv::Mat again = store.get("a.png", [&] { ++loads; return picture(2); });
    EXPECT_EQ(loads, 1);
    // An equal address means the hit shares the stored pixels rather than copying them.
    EXPECT_EQ(again.data, a.data);
    const tsy::Json s = store.stats();
    EXPECT_EQ(s["entries"], 1);
    EXPECT_EQ(s["bytes"], 300);
    EXPECT_EQ(s["hits"], 1);
    EXPECT_EQ(s["misses"], 1);
    EXPECT_EQ(s["budget_bytes"], 1 << 20);
}

TEST(FrameStore, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    fst::FrameStore store(700);  // two 300-byte pictures fit, three do not
    int loads = 0;
    auto load = [&](int v) { return [&loads, v] { ++loads; return picture(v); }; };
    store.get("a", load(1));
    store.get("b", load(2));
    store.get("a", load(1));  // a is now the most recent
    store.get("c", load(3));  // drops b
    EXPECT_EQ(loads, 3);
    store.get("a", load(1));
    EXPECT_EQ(loads, 3);
    // The last gets were a, c, a, so c is now the least recently used: a third 300-byte picture
    // would pass 700, and c goes as the second eviction.
    store.get("b", load(2));
    EXPECT_EQ(loads, 4);
    EXPECT_EQ(store.stats()["evicted"], 2);

    // A picture larger than the whole budget is handed out but not kept.
    const cv::Mat big = store.get("big", [] { return picture(9, 100); });
    EXPECT_EQ(big.rows, 100);
    EXPECT_EQ(store.stats()["not_kept"], 1);
    // At 100 x 100 x 3 = 30000 bytes the big picture pushed nothing out; a and b stay.
    EXPECT_EQ(store.stats()["entries"], 2);
}

TEST(FrameStore, AFailedLoadKeepsNothing) {
    fst::FrameStore store(1 << 20);
    EXPECT_THROW(store.get("bad", []() -> cv::Mat { throw std::runtime_error("cannot decode"); }),
                 std::runtime_error);
    int loads = 0;
    store.get("bad", [&] { ++loads; return picture(1); });
    EXPECT_EQ(loads, 1);
}

TEST(FrameStore, LoadsOfDifferentKeysRunAtOnceAndOneKeyLoadsOnce) {
    fst::FrameStore store(1 << 20);
    // Each loader waits until both are running: this only finishes when the store does not
    // hold its lock while a loader runs.
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    std::atomic<bool> overlapped{true};
    auto loader = [&](int v) {
        return [&, v] {
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            // Waiting releases the mutex so the other loader can enter; the time limit turns a
            // store that loads one key at a time into a failed check, not a hang.
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= 2; })) overlapped = false;
            return picture(v);
        };
    };
    std::thread t1([&] { store.get("one", loader(1)); });
    std::thread t2([&] { store.get("two", loader(2)); });
    t1.join();
    t2.join();
    EXPECT_TRUE(overlapped);

    std::atomic<int> loads{0};
    std::vector<std::thread> threads;
    std::vector<cv::Mat> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            got[i] = store.get("same", [&] {
                ++loads;
                // Keeps the load running while the other threads ask for the same key.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return picture(5);
            });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);
    for (const cv::Mat& g : got) EXPECT_EQ(g.data, got[0].data);
}

TEST(FrameStore, BudgetIsAShareOfAvailableMemory) {
    EXPECT_GT(fst::budget_bytes(), 0);
    EXPECT_GT(fst::FrameStore().budget(), 0);
}

}  // namespace frame_store_test
