// The device fallbacks an engine host reports, each handed over once.
#include "backend/engine_host/acceleration_off.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace acceleration_off_test {

TEST(AccelerationOff, KeepsEachReportedFallbackOnce) {
    // The list belongs to the whole process, so the test empties it before and after.
    tsy::acceleration_off::clear();
    tsy::acceleration_off::received(std::nullopt);
    tsy::acceleration_off::received(tsy::Json(nullptr));
    tsy::acceleration_off::received(tsy::Json::array());
    EXPECT_TRUE(tsy::acceleration_off::reported().empty());
    // Of these three calls the second adds nothing, since "plan-b" is already held; the third
    // passes a bare object, not an array, and it is kept as one entry.
    tsy::acceleration_off::received(tsy::Json::array({"plan-a", "plan-b"}));
    tsy::acceleration_off::received(tsy::Json::array({"plan-b"}));
    tsy::acceleration_off::received(tsy::Json{{"plan", "c"}});
    EXPECT_EQ(tsy::acceleration_off::reported(),
              (std::vector<tsy::Json>{"plan-a", "plan-b", tsy::Json{{"plan", "c"}}}));
    tsy::acceleration_off::clear();
}

}  // namespace acceleration_off_test
