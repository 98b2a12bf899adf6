// The card cap through the device probe.
#include <gtest/gtest.h>

#include <memory>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/tests/support.h"
#include "cli/server_base/base_server.h"

namespace card_test {

using tsy::device_probe::FakeProbe;

// Runs cap_card() once for each setting and checks which fraction, if any, reached the probe.
TEST(CapCard, CapsOnlyACudaDeviceWithAUsableFraction) {
    struct Case {
        bool cuda;
        std::optional<std::string> setting;
        bool capped;
    };
    // Unset, empty, too large, zero and non-numeric settings leave the card uncapped. The last row
    // has a usable fraction but no CUDA device, so it shows that the device alone can rule the cap
    // out.
    const Case cases[] = {
        {true, "0.5", true},  {true, std::nullopt, false}, {true, "", false},   {true, "1.5", false},
        {true, "0", false},   {true, "half", false},       {false, "0.5", false},
    };
    for (const Case& c : cases) {
        // A new probe for each case keeps the fractions recorded by one row out of the next row's
        // count.
        auto fake = std::make_shared<FakeProbe>();
        fake->cuda = c.cuda;
        tsy::device_probe::ScopedProbe scoped(fake);
        tsy::testing::ScopedEnv env("TESSALY_CUDA_MEM_FRACTION", c.setting);
        tsy::base_server::cap_card();
        const auto fractions = fake->fractions();
        if (c.capped) {
            ASSERT_EQ(fractions.size(), 1u) << c.setting.value_or("(unset)");
            // 0.5 is exact in binary, so comparing the doubles for equality holds.
            EXPECT_EQ(fractions[0], (std::pair<double, int>{0.5, 0}));
        } else {
            EXPECT_TRUE(fractions.empty()) << c.setting.value_or("(unset)");
        }
    }
}

TEST(CapCard, TheProbesRefusalReachesTheCaller) {
    auto fake = std::make_shared<FakeProbe>();
    // The setting below is one the first test shows to be capped, so the call does reach the probe
    // and meets this failure.
    fake->fail_memory_fraction = true;
    tsy::device_probe::ScopedProbe scoped(fake);
    tsy::testing::ScopedEnv env("TESSALY_CUDA_MEM_FRACTION", "0.5");
    EXPECT_THROW(tsy::base_server::cap_card(), tsy::EngineError);
}

}  // namespace card_test
