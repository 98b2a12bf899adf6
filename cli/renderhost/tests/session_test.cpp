// The busy and idle account, and the GPU worker loop on real inbox folders.
#include <gtest/gtest.h>

#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/scripted_task.h"
#include "cli/renderhost/tests/support.h"

namespace session_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;
using rh::SessionState;

// A clock that gives its readings one after the other, then repeats the last.
struct SteppingClock {
    std::shared_ptr<std::vector<double>> readings;
    // The position sits behind a shared pointer so that a copy of the clock carries on the same
    // sequence, and so that the const call operator can advance it.
    std::shared_ptr<std::size_t> next = std::make_shared<std::size_t>(0);
    double operator()() const {
        // Past the end the index stays on the last reading. The list must hold at least one: with
        // none, size() - 1 wraps round and the lookup runs out of bounds.
        const std::size_t i = std::min(*next, readings->size() - 1);
        ++*next;
        return (*readings)[i];
    }
};

SteppingClock clock_of(std::vector<double> readings) {
    return {std::make_shared<std::vector<double>>(std::move(readings))};
}

TEST(SessionState, CountsAndIdleTimeWithASteppingClock) {
    // Construction reads 100.0 each time; the rest is one reading per call that reads it.
    {
        SessionState s(clock_of({100.0, 104.5}));
        EXPECT_EQ(s.snapshot(), std::make_pair(0, 4.5));
    }
    {
        // enter_claim reads no clock, so 103.0 goes to mark_claimed. The idle times are 110.0 -
        // 103.0 = 7.0 while the claim is open and 115.0 - 112.0 = 3.0 after its end.
        SessionState s(clock_of({100.0, 103.0, 110.0, 112.0, 115.0}));
        EXPECT_TRUE(s.enter_claim());
        s.mark_claimed();                                  // 103.0
        EXPECT_EQ(s.snapshot(), std::make_pair(1, 7.0));   // 110.0
        s.mark_done();                                     // 112.0
        EXPECT_EQ(s.snapshot(), std::make_pair(0, 3.0));   // 115.0
    }
    {
        // Had an attempt been recorded as activity, it would have taken 130.5, and the repeated
        // last reading would then give an idle time of 0.
        SessionState s(clock_of({100.0, 130.5}));
        // Attempts that took nothing are no activity: the idle time still counts from 100.0.
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(s.enter_claim());
            s.leave_claim();
        }
        EXPECT_EQ(s.snapshot(), std::make_pair(0, 30.5));
    }
}

TEST(SessionState, ClosingsNeverGoBelowZero) {
    SessionState s(clock_of({100.0, 100.0, 103.5}));
    // A closing with nothing open leaves the count at 0 and reads no clock, so the second 100.0 is
    // left for mark_done and the idle time is 103.5 - 100.0 = 3.5.
    s.leave_claim();
    s.mark_done();  // still sets the activity time: 100.0
    EXPECT_EQ(s.snapshot(), std::make_pair(0, 3.5));
    // Counts that had sunk to -2 in the two surplus closings would show -1 after this opening
    // instead of 1.
    EXPECT_TRUE(s.enter_claim());
    EXPECT_EQ(s.snapshot().first, 1);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(s.enter_claim());
    s.leave_claim();
    EXPECT_EQ(s.snapshot().first, 2);
}

TEST(SessionState, NoClaimOpensWhileTheSessionDrains) {
    SessionState s(clock_of({0.0}));
    s.draining = true;
    // A refused entry adds nothing to the count, so the caller owes no leave_claim for it.
    EXPECT_FALSE(s.enter_claim());
    EXPECT_EQ(s.snapshot().first, 0);
    s.draining = false;
    EXPECT_TRUE(s.enter_claim());
    EXPECT_EQ(s.snapshot().first, 1);
}

TEST(SessionState, AFailingClockLeavesTheCountLoweredAndTheLockFree) {
    // The flag is shared so that the test can still switch the clock's failure on and off after
    // the session has taken the lambda.
    auto fail = std::make_shared<bool>(false);
    SessionState s([fail] {
        if (*fail) throw tsy::ValueError("clock broke");
        return 5.0;
    });
    ASSERT_TRUE(s.enter_claim());
    ASSERT_TRUE(s.enter_claim());
    *fail = true;
    // The count falls from 2 to 1 although the call throws. The entry below brings it back to 2,
    // where a closing undone by the failure would end at 3.
    EXPECT_THROW(s.mark_done(), tsy::ValueError);
    EXPECT_THROW(s.snapshot(), tsy::ValueError);
    EXPECT_TRUE(s.enter_claim());  // does not block
    *fail = false;
    EXPECT_EQ(s.snapshot(), std::make_pair(2, 0.0));
}

TEST(SessionState, ManyThreadsLoseNoUpdate) {
    SessionState s;
    std::atomic<bool> saw_zero_inside{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ASSERT_TRUE(s.enter_claim());
                // This thread's own claim is open here, so the count is at least 1 whatever the
                // other seven do; a zero means an update was lost.
                if (s.snapshot().first == 0) saw_zero_inside = true;
                if (i % 2) {
                    s.leave_claim();
                } else {
                    // mark_claimed keeps the claim counted and mark_done closes it, so both
                    // branches close exactly the one opening made above.
                    s.mark_claimed();
                    s.mark_done();
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(saw_zero_inside);
    EXPECT_EQ(s.snapshot().first, 0);
}

// --- The worker loop ---------------------------------------------------------------------

class WorkerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        register_scripted_kind();
        fs::create_directories(inbox);
    }
    // Runs after a failed ASSERT too. Destroying a thread that is still joinable would end the
    // whole test program.
    void TearDown() override { stop_worker(); }

    // A request for a scripted task; its job folder is named after the request.
    fs::path drop(const std::string& id, const std::string& action, double mtime) {
        // The folder and its task file are written before the request, so a worker that claims the
        // request at once finds what it names.
        const fs::path dir = tmp / id;
        fs::create_directories(dir);
        write_file(dir / "task.json",
                   tsy::json::dumps(Json{{"task_id", id}, {"task_type", SCRIPTED}, {"action", action}}));
        put_request(inbox, id + ".json",
                    tsy::json::dumps(Json{{"job_id", id}, {"job_dir", dir.string()},
                                          {"task_file", (dir / "task.json").string()}}),
                    mtime);
        return dir;
    }

    void start_worker(const std::shared_ptr<SessionState>& state, double poll = 0.02) {
        worker = std::thread([this, state, poll] {
            // An exception that left the thread's function would terminate the program; it is kept
            // as a flag for the test to check.
            try {
                rh::detail::worker_loop(inbox, cache, poll, state, std::nullopt, stop);
            } catch (...) {
                died = true;
            }
        });
    }
    void stop_worker() {
        stop->store(true);
        // A second call does nothing more, so a test may stop or join the worker itself before
        // TearDown does.
        if (worker.joinable()) worker.join();
    }
    static bool wait_for(const std::function<bool()>& done, double seconds = 20.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    TempDir tmp;
    // Built from tmp, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path inbox = tmp / "inbox";
    rh::ServiceCache cache;
    rh::detail::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> died{false};
    std::thread worker;
};

TEST_F(WorkerLoop, RunsJobsBackToBackAndSurvivesCrashes) {
    tsy::logging::LogCapture log;
    auto state = std::make_shared<SessionState>();
    const fs::path ok = drop("a", "succeed", 1);
    const fs::path raised = drop("b", "raise", 2);
    // No job folder named at all: nowhere to answer, so the request is dropped.
    put_request(inbox, "c.json", R"({"job_id": "c"})", 3);
    const fs::path last = drop("d", "succeed", 4);
    start_worker(state);
    // Only the last request is waited for; the earlier answers are checked on the strength of the
    // rising times 1 to 4 given to the requests.
    ASSERT_TRUE(wait_for([&] { return fs::exists(last / "server.done"); }));
    // The done marker can show before the job is closed in the account, so the count is waited for
    // separately.
    ASSERT_TRUE(wait_for([&] { return state->snapshot().first == 0; }));

    EXPECT_EQ(read_file(ok / "server.done"), "0");
    EXPECT_EQ(read_file(raised / "server.done"), "1");
    EXPECT_NE(read_file(raised / "result.json").find("ValueError: scripted raise"), std::string::npos);
    EXPECT_EQ(read_file(last / "server.done"), "0");
    EXPECT_TRUE(log.contains("processing job c on gpu=None"));
    EXPECT_TRUE(log.contains("request " + (inbox / "c.json.claimed").string() + " (job c) names no \"job_dir\""));
    EXPECT_FALSE(died);
    // Left claimed, it would fail again in every session that reclaimed it.
    EXPECT_TRUE(all_names(inbox).empty());
    // The last activity is the last job's end.
    EXPECT_LT(state->snapshot().second, 5.0);
}

TEST_F(WorkerLoop, HoldsBackWhileTheSessionDrains) {
    auto state = std::make_shared<SessionState>();
    // Set before the worker starts, so that its first pass already finds the session draining.
    state->draining = true;
    const fs::path dir = drop("a", "succeed", 1);
    start_worker(state);
    // Time for about ten polls at 0.02 s, so an unclaimed request means the worker held back, not
    // that it had yet to look.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fs::exists(inbox / "a.json"));
    EXPECT_EQ(state->snapshot().first, 0);
    state->draining = false;
    EXPECT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); }));
}

TEST_F(WorkerLoop, AFailureLeavingTheLoopClosesItsClaimWindow) {
    // The clock fails once, at the claim's activity record: the failure leaves the loop
    // with a request claimed and its window open.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto state = std::make_shared<SessionState>([calls] {
        // Reading 1 is the session's construction and reading 2 is mark_claimed, as opening the
        // window reads nothing. The snapshot below gets a later reading and works again.
        if (++*calls == 2) throw tsy::ValueError("clock broke");
        return 1.0;
    });
    drop("a", "succeed", 1);
    start_worker(state);
    ASSERT_TRUE(wait_for([&] { return died.load(); }));
    // Joined here because the flag is set inside the thread, just before it ends.
    worker.join();
    EXPECT_EQ(state->snapshot().first, 0);
    EXPECT_TRUE(fs::exists(inbox / "a.json.claimed"));
}

TEST_F(WorkerLoop, AWorkerWithoutASessionClaimsAndStopsOnItsFlag) {
    const fs::path dir = drop("a", "succeed", 1);
    start_worker(nullptr);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); }));
    // The join comes before the checks: the done marker alone does not show that the worker has
    // finished removing its claim.
    stop_worker();
    EXPECT_FALSE(died);
    EXPECT_TRUE(all_names(inbox).empty());
}

}  // namespace session_test
