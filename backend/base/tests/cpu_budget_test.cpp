/*
 * Tests how CPU threads are shared out between engine processes and this process's own worker
 * pools. One setting in the environment gives the budget, from which each kind of pool derives its
 * worker count, limited by its own cap and by the number of items. Leases add to a running count
 * and give it back at the end of their scope. Pool threads are marked with their kind, and that
 * mark keeps nested work from fanning out again.
 */
#include "backend/base/gpu/cpu_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <algorithm>
#include <optional>
#include <string>

#include "backend/base/tests/support.h"

namespace cpu_budget_test {

TEST(CpuBudget, EngineShareInRequestAndEnvironment) {
    const int n = tsy::cpu_budget::engine_threads("matting_server");
    EXPECT_GE(n, 1);
    EXPECT_EQ(tsy::cpu_budget::request_fields("matting_server"), (tsy::Json{{"threads", n}}));
    const auto env = tsy::cpu_budget::host_env("matting_server");
    // Stops the test here on a wrong size, since the lines below index up to env[5].
    ASSERT_EQ(env.size(), 6u);
    EXPECT_EQ(env[0].first, tsy::cpu_budget::CPU_THREADS_SETTING_ENV);
    EXPECT_EQ(env[2].first, "OMP_THREAD_LIMIT");
    // The first five variables all carry the same thread count; the sixth sets the wait policy.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(env[i].second, std::to_string(n)) << env[i].first;
    EXPECT_EQ(env[5], (std::pair<std::string, std::string>{"OMP_WAIT_POLICY", "passive"}));
}

TEST(CpuBudget, StagingWorkersFollowThisProcessBudget) {
    namespace cb = tsy::cpu_budget;
    using K = cb::Kind;
    EXPECT_STREQ(cb::kind_name(K::SAM3_STAGE), "SAM3_STAGE");
    struct Case {
        std::optional<std::string> budget;
        std::optional<std::int64_t> total;
        int expected;  // 0: the engine share, at most 8
    };
    const int share = std::min(8, cb::engine_threads(""));
    // The count is the budget, cut to 8 and to the number of items, but at least 1: "3" with 2
    // items gives 2, with 0 items 1, and "40" gives 8. Text, zero and negative budgets are treated
    // like an unset one.
    const Case cases[] = {
        {"3", std::nullopt, 3},  {"3", 2, 2},   {"3", 0, 1},          {"40", std::nullopt, 8},
        {"abc", std::nullopt, share}, {"0", std::nullopt, share}, {std::nullopt, std::nullopt, share},
        {"-2", std::nullopt, share},
    };
    for (const auto& c : cases) {
        // Scoped to the loop body, so one row's setting is gone before the next is applied.
        tsy::testing::ScopedEnv env(cb::CPU_THREADS_SETTING_ENV, c.budget);
        EXPECT_EQ(cb::workers(K::SAM3_STAGE, c.total), c.expected) << c.budget.value_or("<unset>");
    }
}

TEST(CpuBudget, KindsPoolsAndLeases) {
    namespace cb = tsy::cpu_budget;
    for (const char* name : {"SAM3_STAGE", "ENGINE_PREPARE", "MEMATTE_PREPARE", "MEMATTE_PUBLISH", "ALPHA_MAP", "DIS_FLOW",
                             "VURO_VARED_MASK_LOAD", "SUPPORT_CERTIFY", "MASK_SCAN", "FRAME_RECODE",
                             "MEMATTE_SOLVE"}) {
        const auto kind = cb::kind_from_name(name);
        ASSERT_TRUE(kind) << name;
        EXPECT_STREQ(cb::kind_name(*kind), name);
    }
    // Names are matched with their case.
    EXPECT_FALSE(cb::kind_from_name("engine_prepare"));
    {
        tsy::testing::ScopedEnv env(cb::CPU_THREADS_SETTING_ENV, "12");
        // With a budget of 12 the caps show: this kind takes all 12, others stop at 4 or 8, and a
        // smaller item count lowers the result further.
        EXPECT_EQ(cb::workers(cb::Kind::ENGINE_PREPARE), 12);
        EXPECT_EQ(cb::workers(cb::Kind::MEMATTE_PUBLISH), 4);
        EXPECT_EQ(cb::workers(cb::Kind::DIS_FLOW, 3), 3);
        EXPECT_EQ(cb::workers(cb::Kind::VURO_VARED_MASK_LOAD), 8);
        EXPECT_EQ(cb::workers(cb::Kind::SUPPORT_CERTIFY), 8);
        EXPECT_EQ(cb::workers(cb::Kind::SUPPORT_CERTIFY, 0), 1) << "a layer without sidecars still gets a worker";
        EXPECT_EQ(cb::workers(cb::Kind::MASK_SCAN), 8);
        EXPECT_EQ(cb::workers(cb::Kind::MASK_SCAN, 0), 1);
        EXPECT_EQ(cb::workers(cb::Kind::FRAME_RECODE), 12);
        EXPECT_EQ(cb::workers(cb::Kind::FRAME_RECODE, 5), 5);
        // The solves take every core the process may use, the application's share
        // among them, and never fewer than the budget.
        EXPECT_EQ(cb::workers(cb::Kind::MEMATTE_SOLVE), std::max(12, cb::threads_in_room(cb::usable_cores())));
        EXPECT_EQ(cb::workers(cb::Kind::MEMATTE_SOLVE, 5), 5);
        // Compared as a difference, so leases held elsewhere in the process don't matter.
        const int before = cb::leased();
        {
            auto lease = cb::lease(cb::Kind::DIS_FLOW);
            EXPECT_EQ(lease.workers(), 8);
            EXPECT_EQ(cb::leased(), before + 8);
        }
        EXPECT_EQ(cb::leased(), before);  // given back
    }
    {
        // A budget of one core (the engine share of a small machine, or one given) still
        // solves on every core: the other pools keep to it.
        tsy::testing::ScopedEnv env(cb::CPU_THREADS_SETTING_ENV, "1");
        EXPECT_EQ(cb::workers(cb::Kind::ENGINE_PREPARE), 1);
        EXPECT_EQ(cb::workers(cb::Kind::MEMATTE_SOLVE), cb::threads_in_room(cb::usable_cores()));
    }
    // A pool thread knows its kind once its initializer ran; other threads know none.
    std::optional<cb::Kind> seen;
    // The initializer marks the thread it runs on, so it gets a thread of its own; run here, it
    // would leave the test's thread marked.
    std::thread worker([&] {
        cb::pool_initializer(cb::Kind::ALPHA_MAP)();
        seen = cb::worker_kind();
    });
    // Joining first makes the write to seen visible to the check below.
    worker.join();
    EXPECT_EQ(seen, cb::Kind::ALPHA_MAP);
    EXPECT_FALSE(cb::worker_kind());
}

// Items side by side: every one made once, on the kind's pool (whose threads know their
// kind); inside a pool's worker, or on a budget of one core, all on the calling thread.
TEST(CpuBudget, SideBySideFansOutOnlyWhereItMay) {
    namespace cb = tsy::cpu_budget;
    struct Case {
        const char* name;
        const char* cores;
        bool inside_a_pool;
        bool on_the_caller;
    };
    // The row inside a pool has 4 cores, so only the thread's mark can keep its items on the
    // caller.
    for (const Case c : {Case{"free", "4", false, false}, Case{"one core", "1", false, true},
                         Case{"inside a pool", "4", true, true}}) {
        SCOPED_TRACE(c.name);
        tsy::testing::ScopedEnv budget(cb::CPU_THREADS_SETTING_ENV, c.cores);
        // Sized up front with one slot per item: workers write to separate elements, so no lock is
        // needed.
        std::vector<int> made(16, 0);
        std::vector<std::thread::id> on(16);
        std::vector<std::optional<cb::Kind>> kind(16);
        std::thread::id caller;
        // A fresh thread for each row takes the pool mark with it when it ends, so it can't reach
        // the next row.
        std::thread runner([&] {
            if (c.inside_a_pool) cb::pool_initializer(cb::Kind::ALPHA_MAP)();
            caller = std::this_thread::get_id();
            cb::side_by_side(cb::Kind::ENGINE_PREPARE, made.size(), [&](std::size_t i) {
                ++made[i];
                on[i] = std::this_thread::get_id();
                kind[i] = cb::worker_kind();
            });
        });
        runner.join();
        for (std::size_t i = 0; i < made.size(); ++i) {
            // Counting with ++ catches both a skipped item and one made twice.
            EXPECT_EQ(made[i], 1) << i;
            // When work fans out, the caller only waits: none of the 16 items may run on it.
            EXPECT_EQ(on[i] == caller, c.on_the_caller) << i;
            if (!c.on_the_caller) {
                EXPECT_EQ(kind[i], cb::Kind::ENGINE_PREPARE) << i;
            }
        }
    }
}

}  // namespace cpu_budget_test
