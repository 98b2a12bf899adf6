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

// What the frames were made from is merged frame by frame, beside the recipe, and a
// completed run's record keeps it.
TEST(RunSettings, SourcesAreMergedFrameByFrameAndOutliveTheProgress) {
    TempDir tmp("tsy-run-settings-sources");
    const fs::path result = tmp / "alpha/Soft/layer_2";
    EXPECT_FALSE(rs::sources(result, "mematte"));
    rs::write_sources(result, "mematte", Json::object());
    EXPECT_FALSE(fs::exists(rs::record_path(result))) << "nothing to record writes nothing";
    rs::write_sources(result, "mematte", {{"/m", {{"1001", "a"}, {"1002", "b"}}}});
    rs::write_progress(result, "mematte", Json::object(), {1001}, {1001, 1002});
    rs::write_sources(result, "mematte", {{"/m", {{"1002", "c"}}}, {"/h", {{"1001", "d"}}}});
    rs::write(result, "mematte", Json::object());
    EXPECT_EQ(rs::sources(result, "mematte"),
              Json({{"/m", {{"1001", "a"}, {"1002", "c"}}}, {"/h", {{"1001", "d"}}}}));
    EXPECT_FALSE(rs::sources(result, "vuro_vared"));
}

}  // namespace run_settings_test
