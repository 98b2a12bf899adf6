/*
 * Builds small folder trees under a temporary root and checks three kinds of lookup against them:
 * which review folders a layer has, which layer and owner a folder path stands for, and which
 * review repair feeds the soft matte. Folder listings follow what is on disk, while the owner of a
 * path can be told even when the folder was never created.
 */
#include "backend/base/mattes/matte_review_paths.h"

#include <gtest/gtest.h>

#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/soft_matte.h"
#include "backend/base/tests/support.h"

namespace matte_review_paths_test {

namespace fs = std::filesystem;
namespace paths = tsy::matte_review::paths;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(ReviewPaths, FoldersOfALayer) {
    TempDir tmp;
    const fs::path root = tmp.path();
    EXPECT_FALSE(paths::review_layer_dir(root, 3));
    EXPECT_TRUE(paths::owned_review_dirs(root, 3).empty());
    write_file(root / "review/layer_3/review.json", "{}");
    write_file(root / "alpha/Soft/layer_3/review.json", "{}");
    write_file(root / "alpha/Pre_Soft/layer_3/frame.1001.png", "x");  // engine frames only
    fs::create_directories(root / "alpha/Hard/layer_3/.review_stage_2");
    fs::create_directories(root / "alpha/Hard/layer_3/.review_stage_1");
    EXPECT_EQ(paths::review_layer_dir(root, 3), root / "review/layer_3");
    // Hard counts through its stage folders alone and Soft through its review.json; Pre_Soft holds
    // just a frame, so it stays out.
    EXPECT_EQ(paths::owned_review_dirs(root, 3),
              (std::vector<fs::path>{root / "alpha/Hard/layer_3", root / "alpha/Soft/layer_3"}));
    EXPECT_EQ(paths::leftover_stage_dirs(root / "alpha/Hard/layer_3"),
              (std::vector<fs::path>{root / "alpha/Hard/layer_3/.review_stage_1",
                                     root / "alpha/Hard/layer_3/.review_stage_2"}));
}

TEST(ReviewPaths, OwnerOfAReviewFolder) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "alpha/Pre_Soft/layer_4");
    // The stamped name wins over the folder name: layer_4 answers "vuro_vared", while the
    // unstamped Soft/layer_2 below falls back to "Soft".
    tsy::layer_artifacts::stamp_artifact_identity(root / "alpha/Pre_Soft/layer_4", {4, "u"}, "vuro_vared");
    using Owner = std::pair<std::optional<std::int64_t>, std::string>;
    EXPECT_EQ(paths::fix_dir_owner(root / "review/layer_3", root), (Owner{3, "review"}));
    EXPECT_EQ(paths::fix_dir_owner(root / "alpha/Pre_Soft/layer_4", root), (Owner{4, "vuro_vared"}));
    EXPECT_EQ(paths::fix_dir_owner(root / "alpha/Soft/layer_2/", root), (Owner{2, "Soft"}));
    EXPECT_EQ(paths::fix_dir_owner(root / "cleanup/K/layer_2", root), (Owner{std::nullopt, ""}));
    EXPECT_EQ(paths::fix_dir_owner(root / "review/prompts", root), (Owner{std::nullopt, ""}));
    // The tail looks like a review folder, but ".." leads out of the root, so there is no owner.
    EXPECT_EQ(paths::fix_dir_owner(tmp / "../x/review/layer_3", root), (Owner{std::nullopt, ""}));
}

TEST(SoftMatte, TheReviewRepairOfTheLayer) {
    TempDir tmp;
    const fs::path root = tmp.path();
    EXPECT_FALSE(tsy::soft_matte::source_of(root, 3));
    // An empty .review_fix already makes a source; the preview waits for a first frame.
    fs::create_directories(root / "review/layer_3/.review_fix");
    auto source = tsy::soft_matte::source_of(root, 3);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->review_dir, root / "review/layer_3");
    EXPECT_EQ(tsy::soft_matte::frame_count(*source), 0);
    EXPECT_FALSE(tsy::soft_matte::preview_ready(*source));
    write_file(root / "review/layer_3/.review_fix/layer_3.1001.png", "x");
    EXPECT_EQ(tsy::soft_matte::frame_count(*source), 1);
    EXPECT_TRUE(tsy::soft_matte::preview_ready(*source));
}

}  // namespace matte_review_paths_test
