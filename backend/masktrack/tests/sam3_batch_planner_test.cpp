/*
 * Checks how prompts are split into batches so that masks which overlap on the same frame never
 * share one. Small PNG files are painted on disk, and the planner reads them through the
 * frame-to-path entries of each prompt. The same plan is checked as indices, as caller records and
 * as a printed line.
 */
#include "backend/masktrack/sam3_batch_planner.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/tests/support.h"

namespace sam3_batch_planner_test {

namespace fs = std::filesystem;
using namespace tsy::sam3_batch_planner;
using Batches = std::vector<std::vector<std::size_t>>;

std::string mask_file(const fs::path& path, cv::Rect box) {
    cv::Mat m = cv::Mat::zeros(20, 20, CV_8U);
    m(box).setTo(255);
    cv::imwrite(path.string(), m);
    return path.string();
}

TEST(BatchPlanner, OverlappingLayersApartAndAtMostSoManyABatch) {
    tsy::testing::TempDir tmp;
    const std::string left = mask_file(tmp / "left.png", {0, 0, 10, 20});
    const std::string left_too = mask_file(tmp / "left_too.png", {5, 0, 5, 20});
    const std::string right = mask_file(tmp / "right.png", {12, 0, 8, 20});
    const PromptMasks a = {{4, left}};
    const PromptMasks b = {{4, left_too}};
    const PromptMasks c = {{4, right}};
    const PromptMasks b_elsewhere = {{9, left_too}};  // same pixels, another frame
    const PromptMasks unreadable = {{4, (tmp / "missing.png").string()}};

    // a covers columns 0 to 9 and b columns 5 to 9 of frame 4, so b opens a second batch. c starts
    // at column 12 and still joins the first.
    EXPECT_EQ(plan_batch_indices({a, b, c}, 16), (Batches{{0, 2}, {1}}));
    // A mask that can't be read clashes with nothing.
    EXPECT_EQ(plan_batch_indices({a, b_elsewhere, unreadable}, 16), (Batches{{0, 1, 2}}));
    EXPECT_EQ(plan_batch_indices({{}, {}, {}}, 2), (Batches{{0, 1}, {2}}));
    // A limit of 0 acts as 1, so each prompt still gets a batch.
    EXPECT_EQ(plan_batch_indices({{}, {}}, 0), (Batches{{0}, {1}}));
    EXPECT_EQ(plan_batch_indices({}, 16), Batches{});

    const std::vector<std::string> records = {"A", "B", "C"};
    const std::vector<PromptMasks> by_record = {a, b, c};
    const auto batches = plan_batches<std::string>(records, 16, [&](const std::string& r) {
        return by_record[static_cast<std::size_t>(r[0] - 'A')];
    });
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"A", "C"}, {"B"}}));
    EXPECT_EQ(describe_batches({{3, 5}, {7}}), "2 batch(es): [3, 5] [7]");
}

}  // namespace sam3_batch_planner_test
