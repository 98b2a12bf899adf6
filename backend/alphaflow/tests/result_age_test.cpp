// The ages of a layer's result folders, and which disks are stale against their sources.
#include "backend/alphaflow/result_age.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/tests/support.h"

namespace result_age_test {

namespace fs = std::filesystem;
namespace ra = tsy::result_age;
using tsy::testing::TempDir;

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

}  // namespace result_age_test
