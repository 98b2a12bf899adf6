#include "backend/base/gpu/cpu_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/base/gpu/acceleration_off.h"

namespace {

TEST(CpuBudget, EngineShareInRequestAndEnvironment) {
    const int n = tsy::cpu_budget::engine_threads("matting_server");
    EXPECT_GE(n, 1);
    EXPECT_EQ(tsy::cpu_budget::request_fields("matting_server"), (tsy::Json{{"threads", n}}));
    const auto env = tsy::cpu_budget::host_env("matting_server");
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0].first, tsy::cpu_budget::CPU_THREADS_SETTING_ENV);
    for (const auto& [name, value] : env) EXPECT_EQ(value, std::to_string(n)) << name;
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

}  // namespace
