// Run settings beside a result folder, and the ages of results against their sources.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/jobs/run_settings.h"
#include "backend/base/mattes/result_age.h"
#include "backend/base/tests/support.h"

namespace run_settings_test {

namespace fs = std::filesystem;
namespace rs = tsy::run_settings;
namespace ra = tsy::result_age;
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

TEST(ResultAge, FolderTimesAndStaleDisks) {
    TempDir tmp("tsy-result-age");
    const cv::Mat px = cv::Mat::zeros(2, 2, CV_8UC1);
    auto frame = [&](const fs::path& p, std::chrono::seconds shift) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(cv::imwrite(p.string(), px));
        fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000) + shift));
    };
    for (int d : {1, 2, 3}) frame(tmp / ("alpha/a." + std::to_string(d) + ".png"), std::chrono::seconds(10));
    tsy::testing::write_file(tmp / "alpha/notes.txt", "x");
    frame(tmp / "masks/m.1.png", std::chrono::seconds(20));
    frame(tmp / "masks/m.2.png", std::chrono::seconds(0));
    frame(tmp / "hints/h.3.png", std::chrono::seconds(30));

    const auto times = ra::folder_times(tmp / "alpha");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times.at(1), 1700000010LL * 1000000000LL);
    EXPECT_TRUE(ra::folder_times(tmp / "missing").empty());

    EXPECT_EQ(ra::stale_disks(tmp / "alpha", {3, 2, 1, 9}, {tmp / "masks", std::nullopt, tmp / "hints"}),
              (std::vector<std::int64_t>{3, 1}));
    EXPECT_TRUE(ra::stale_disks(tmp / "alpha", {}, {tmp / "masks"}).empty());
}

}  // namespace run_settings_test
