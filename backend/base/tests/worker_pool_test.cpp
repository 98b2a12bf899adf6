// The worker pool with futures, and the small services an Edge Fix run takes from the
// base: the first hole in a frame list, a Soft frame as float alpha, the made-from record.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/soft_matte.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/support.h"

namespace tsy {
namespace worker_pool_test {

using worker_pool::WorkerPool;

TEST(WorkerPool, ResultsFailuresCancelAndNames) {
    WorkerPool pool(1, "edge-extend-run-and-more");
    // Hold the only worker so that a second task cannot start.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto blocker = pool.submit([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
        return std::string(name);
    });
    std::atomic<bool> ran{false};
    auto dropped = pool.submit([&] { ran = true; });
    auto failing = pool.submit([]() -> int { throw ValueError("bad frame"); });
    auto value = pool.submit([] { return 42; });
    EXPECT_TRUE(dropped.cancel());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(blocker.wait(), "edge-extend-run");  // cut to the system's 15 characters
    EXPECT_FALSE(blocker.cancel());                 // it ran: nothing to drop
    EXPECT_THROW(dropped.wait(), worker_pool::CancelledTaskError);
    EXPECT_THROW(failing.wait(), ValueError);
    EXPECT_EQ(value.wait(), 42);
    pool.shutdown();
    EXPECT_FALSE(ran);
    EXPECT_THROW(pool.submit([] {}), RuzevuzidError);
}

TEST(WorkerPool, EachWorkerRunsTheInitializerOnceBeforeItsTasks) {
    std::atomic<int> started{0};
    thread_local bool initialised = false;
    {
        WorkerPool pool(3, "init-pool", [&] {
            initialised = true;
            ++started;
        });
        std::vector<worker_pool::Future<bool>> seen;
        for (int i = 0; i < 12; ++i) seen.push_back(pool.submit([] { return initialised; }));
        for (auto& f : seen) EXPECT_TRUE(f.wait());
    }
    EXPECT_EQ(started.load(), 3);
    // A failing initializer still leaves a working pool.
    WorkerPool failing(1, "init-fail", [] { throw std::runtime_error("no"); });
    EXPECT_EQ(failing.submit([] { return 7; }).wait(), 7);
}

TEST(WorkerPool, ShutdownWaitsForRunningTasks) {
    std::atomic<bool> finished{false};
    {
        WorkerPool pool(2, "pool");
        pool.submit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

// Under a pids limit a pool starts the threads the system lets it have and does all of
// its work on them; a pool that can start none fails saying which limit stopped it, and
// nothing is left running. Run in a child that joins a pids group of its own.
TEST(WorkerPool, UnderATaskLimitAPoolWorksWithTheThreadsItCanHave) {
    std::string why;
    const auto group = test_memory_group::PidsGroup::make(1 << 20, &why);
    if (!group) GTEST_SKIP() << "no pids control group can be made here: " << why;
    struct Case {
        int room;  // tasks the child may add to itself
        const char* expected;  // "<n> done": the pool worked; else the start of the error
    };
    const Case cases[] = {{6, "40 done"}, {0, "cannot start the threads of limited: "}};
    for (const Case& c : cases) {
        const auto limited = test_memory_group::PidsGroup::make(1 << 20, &why);
        ASSERT_TRUE(limited) << why;
        const std::optional<std::string> text = limited->run_in_child([&]() -> std::string {
            // The child alone runs in the group now: its room is `room` more tasks.
            std::ofstream(limited->dir() / "pids.max") << 1 + c.room << "\n";
            try {
                std::atomic<int> done{0};
                {
                    WorkerPool pool(64, "limited");
                    std::vector<worker_pool::Future<void>> futures;
                    for (int i = 0; i < 40; ++i) futures.push_back(pool.submit([&] { ++done; }));
                    for (auto& f : futures) f.wait();
                }
                return std::to_string(done.load()) + " done";
            } catch (const RuzevuzidError& e) {
                return e.what();
            }
        });
        ASSERT_TRUE(text) << "the child was killed";
        EXPECT_TRUE(text->starts_with(c.expected)) << *text;
        if (c.room == 0) {
            EXPECT_NE(text->find("pids.max"), std::string::npos) << *text;
        }
    }
}

// Items run on the pool and are finished in their order, with no more than the bound
// submitted and unfinished; the first failure in order is raised once none runs; a stop
// ends the run early.
TEST(WorkerPool, RunInOrderFinishesInOrderWithinItsBound) {
    struct Case {
        const char* name;
        std::size_t threads;
        std::size_t bound;
        int fail_at;  // -1: none
        int stop_after;  // finished items before stop answers true; -1: never
    };
    const Case cases[] = {{"one thread", 1, 2, -1, -1},
                          {"four threads", 4, 8, -1, -1},
                          {"bound below the threads", 4, 2, -1, -1},
                          {"a failure part way", 4, 8, 5, -1},
                          {"a stop part way", 2, 2, -1, 4}};
    constexpr std::size_t kItems = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerPool pool(c.threads, "in-order");
        std::mutex m;
        std::size_t unfinished = 0, most_unfinished = 0;
        std::atomic<int> running{0};
        std::vector<std::size_t> order;
        std::atomic<bool> stop{false};
        auto make = [&](std::size_t i) {
            ++running;
            {
                std::lock_guard<std::mutex> lock(m);
                most_unfinished = std::max(most_unfinished, ++unfinished);
            }
            // Later items finish first when they can.
            std::this_thread::sleep_for(std::chrono::milliseconds((kItems - i) % 4));
            --running;
            if (static_cast<int>(i) == c.fail_at || static_cast<int>(i) == c.fail_at + 2)
                throw std::runtime_error("item " + std::to_string(i));
        };
        auto finished = [&](std::size_t i) {
            {
                std::lock_guard<std::mutex> lock(m);
                --unfinished;
            }
            order.push_back(i);
            if (c.stop_after >= 0 && static_cast<int>(order.size()) >= c.stop_after) stop = true;
        };
        std::string failure;
        std::int64_t done = -1;
        try {
            done = worker_pool::run_in_order(pool, 2, 2 + kItems, c.bound, make, finished,
                                             [&] { return stop.load(); });
        } catch (const std::runtime_error& e) {
            failure = e.what();
            EXPECT_EQ(running.load(), 0);
        }
        EXPECT_LE(most_unfinished, c.bound);
        for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], 2 + k);
        if (c.fail_at >= 0) {
            EXPECT_EQ(failure, "item " + std::to_string(c.fail_at));
            EXPECT_EQ(order.size(), static_cast<std::size_t>(c.fail_at - 2));
        } else if (c.stop_after >= 0) {
            EXPECT_EQ(done, static_cast<std::int64_t>(order.size()));
            EXPECT_GE(order.size(), static_cast<std::size_t>(c.stop_after));
            EXPECT_LE(order.size(), static_cast<std::size_t>(c.stop_after) + c.bound);
        } else {
            EXPECT_EQ(done, static_cast<std::int64_t>(kItems));
        }
    }
}

TEST(EdgeRunServices, FirstGap) {
    struct Case {
        std::vector<std::int64_t> numbers;
        std::optional<std::size_t> gap;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{1001}, std::nullopt},
        {{1001, 1002, 1003}, std::nullopt},
        {{1001, 1002, 1003, 1004, 1005, 1007, 1008}, 5},
        {{4, 3}, 1},
        {{1, 1}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(layer_masks::first_gap(c.numbers), c.gap);
}

TEST(EdgeRunServices, SoftFramesAsFloatAlpha) {
    testing::TempDir tmp;
    const auto dir = tmp.path() / "review/layer_3/.review_fix";
    std::filesystem::create_directories(dir);
    cv::imwrite((dir / "soft.1001.png").string(), cv::Mat(2, 2, CV_8U, cv::Scalar(51)));
    cv::imwrite((dir / "soft.1002.png").string(), cv::Mat(2, 2, CV_16U, cv::Scalar(65535)));
    testing::write_file(dir / "soft.1003.png", "not a picture");
    const soft_matte::SoftSource soft{dir.parent_path(), dir};
    EXPECT_EQ(soft.strength, 1.0);
    const auto a = soft_matte::read_unit(soft, 1001);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type(), CV_32F);
    EXPECT_FLOAT_EQ(a->at<float>(0, 0), 0.2f);
    EXPECT_FLOAT_EQ(soft_matte::read_unit(soft, 1002)->at<float>(1, 1), 1.0f);
    EXPECT_FALSE(soft_matte::read_unit(soft, 1003));
    EXPECT_FALSE(soft_matte::read_unit(soft, 1004));
}

TEST(EdgeRunServices, MadeFromRecordNamesTheFirstLayersUid) {
    const auto uid_of = [](std::int64_t id) -> std::optional<std::string> {
        if (id == 7) return "uid-7";
        return std::nullopt;
    };
    EXPECT_EQ(cleanup_takes::made_from_record(uid_of, {7, 8}), (Json{{"layer_uid", "uid-7"}}));
    EXPECT_EQ(cleanup_takes::made_from_record(uid_of, {8}), (Json{{"layer_uid", ""}}));
    EXPECT_EQ(cleanup_takes::made_from_record(uid_of, {}), (Json{{"layer_uid", ""}}));
}

}  // namespace worker_pool_test
}  // namespace tsy
