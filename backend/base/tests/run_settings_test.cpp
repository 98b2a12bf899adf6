// Run settings beside a result folder.
#include <gtest/gtest.h>

#include "backend/base/jobs/run_settings.h"
#include "backend/base/tests/support.h"

namespace run_settings_test {

namespace fs = std::filesystem;
namespace rs = tsy::run_settings;
using tsy::Json;
using tsy::testing::TempDir;

TEST(RunSettings, ProgressThenCompletion) {
    TempDir tmp("tsy-run-settings");
    const fs::path result = tmp / "alpha/mematte/layer_2";
    EXPECT_FALSE(rs::read(result, "mematte"));
    EXPECT_FALSE(rs::progress(result, "mematte"));
    const Json options{{"variant", "small"}, {"erode", 3}};
    rs::write_progress(result, "mematte", options, {1003, 1001}, {1004, 1001, 1003});
    EXPECT_EQ(rs::record_path(result), tmp / "alpha/mematte/layer_2.run_settings.json");
    const auto progress = rs::progress(result, "mematte");
    ASSERT_TRUE(progress);
    EXPECT_EQ(tsy::testing::keys_of(*progress), (std::vector<std::string>{"options", "frames", "done"}));
    EXPECT_EQ((*progress)["options"], options);
    EXPECT_EQ((*progress)["frames"], Json::array({1001, 1003, 1004}));
    EXPECT_EQ((*progress)["done"], Json::array({1001, 1003}));
    EXPECT_FALSE(rs::read(result, "mematte")) << "no run completed yet";
    EXPECT_FALSE(rs::progress(result, "other"));

    rs::write(result, "mematte", options);
    EXPECT_EQ(rs::read(result, "mematte"), options);
    EXPECT_FALSE(rs::progress(result, "mematte"));

    tsy::testing::write_file(rs::record_path(result), "{broken");
    EXPECT_THROW(rs::read(result, "mematte"), tsy::UnreadableJSON);
}

}  // namespace run_settings_test
