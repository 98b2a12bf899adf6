#include "backend/base/gpu/cpu_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "backend/base/gpu/acceleration_off.h"
#include "backend/base/tests/support.h"

namespace cpu_budget_test {

TEST(CpuBudget, EngineShareInRequestAndEnvironment) {
    const int n = tsy::cpu_budget::engine_threads("matting_server");
    EXPECT_GE(n, 1);
    EXPECT_EQ(tsy::cpu_budget::request_fields("matting_server"), (tsy::Json{{"threads", n}}));
    const auto env = tsy::cpu_budget::host_env("matting_server");
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0].first, tsy::cpu_budget::CPU_THREADS_SETTING_ENV);
    for (const auto& [name, value] : env) EXPECT_EQ(value, std::to_string(n)) << name;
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
    const Case cases[] = {
        {"3", std::nullopt, 3},  {"3", 2, 2},   {"3", 0, 1},          {"40", std::nullopt, 8},
        {"abc", std::nullopt, share}, {"0", std::nullopt, share}, {std::nullopt, std::nullopt, share},
        {"-2", std::nullopt, share},
    };
    for (const auto& c : cases) {
        tsy::testing::ScopedEnv env(cb::CPU_THREADS_SETTING_ENV, c.budget);
        EXPECT_EQ(cb::workers(K::SAM3_STAGE, c.total), c.expected) << c.budget.value_or("<unset>");
        EXPECT_EQ(cb::workers(K::ALPHA_MAP, c.total), c.expected) << c.budget.value_or("<unset>");
    }
    EXPECT_STREQ(cb::kind_name(K::ALPHA_MAP), "ALPHA_MAP");
    // A frame writer with nothing to write still needs a pool of one.
    EXPECT_EQ(cb::workers(K::ALPHA_MAP, 0), 1);
    EXPECT_FALSE(cb::pool_initializer(K::ALPHA_MAP));
}

TEST(AccelerationOff, KeepsEachReportedFallbackOnce) {
    tsy::acceleration_off::clear();
    tsy::acceleration_off::received(std::nullopt);
    tsy::acceleration_off::received(tsy::Json(nullptr));
    tsy::acceleration_off::received(tsy::Json::array());
    EXPECT_TRUE(tsy::acceleration_off::reported().empty());
    tsy::acceleration_off::received(tsy::Json::array({"plan-a", "plan-b"}));
    tsy::acceleration_off::received(tsy::Json::array({"plan-b"}));
    tsy::acceleration_off::received(tsy::Json{{"plan", "c"}});
    EXPECT_EQ(tsy::acceleration_off::reported(),
              (std::vector<tsy::Json>{"plan-a", "plan-b", tsy::Json{{"plan", "c"}}}));
    tsy::acceleration_off::clear();
}

}  // namespace cpu_budget_test
