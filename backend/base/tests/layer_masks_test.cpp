/*
 * Exercises the box arithmetic for normalised mask boxes and the question of whether a layer has
 * masks to offer. The folder tests build a clip in a temporary directory one step at a time and
 * ask the same question after each step. The answer turns true only when the layer's folder
 * exists, carries that layer's own stamp and directly holds a numbered mask picture. The steps
 * build on each other, so their order is part of what is checked.
 */
#include "backend/base/mattes/layer_masks.h"

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/tests/support.h"

namespace layer_masks_test {

namespace fs = std::filesystem;
namespace lm = tsy::layer_masks;
namespace la = tsy::layer_artifacts;

using tsy::testing::TempDir;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(LayerMasks, UnionOfNormalisedBoxes) {
    // With no box so far, the union is simply the new box.
    EXPECT_EQ(lm::union_norm_bbox(std::nullopt, {0.1, 0.1, 0.2, 0.2}), (lm::NormBox{0.1, 0.1, 0.2, 0.2}));
    EXPECT_EQ(lm::union_norm_bbox(lm::NormBox{0.1, 0.1, 0.2, 0.2}, {0.15, 0.05, 0.3, 0.2}),
              (lm::NormBox{0.1, 0.05, 0.3, 0.2}));
    // Padding widens every side and stops at the frame's edges.
    const lm::NormBox padded = lm::pad_norm_bbox({0.01, 0.5, 0.6, 0.995});
    // Each side moves outward by 0.02: 0.5 becomes 0.48 and 0.6 becomes 0.62, while 0.01 would
    // fall to -0.01 and 0.995 would rise to 1.015, so both are clamped.
    const lm::NormBox expected{0.0, 0.48, 0.62, 1.0};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(padded[i], expected[i], 1e-12) << i;
    EXPECT_EQ(lm::pad_norm_bbox(lm::FULL_FRAME_BBOX), lm::FULL_FRAME_BBOX);
}

TEST(LayerMasks, LayerOffersMasksOnlyFromItsOwnStampedFolder) {
    TempDir clip;
    const la::ArtifactOwner layer{3, "uid-3"};
    const fs::path folder = lm::sam_layer_mask_dir(clip.path(), 3);
    EXPECT_EQ(folder, clip.path() / "alpha" / "Hard" / "layer_3");

    EXPECT_FALSE(lm::layer_offers_masks(std::nullopt, layer, 1001));
    EXPECT_FALSE(lm::layer_offers_masks(clip.path(), layer, 1001));  // no folder

    touch(folder / "layer_3.1001.png");
    EXPECT_FALSE(lm::layer_offers_masks(clip.path(), layer, 1001));  // not stamped

    // The number 3 matches but the uid does not, so a folder left by an earlier layer with the
    // same number is refused.
    la::stamp_artifact_identity(folder, la::ArtifactOwner{3, "uid-old"}, "sam");
    EXPECT_FALSE(lm::layer_offers_masks(clip.path(), layer, 1001));  // another layer's folder

    // Stamping again replaces the earlier owner; the picture itself is untouched.
    la::stamp_artifact_identity(folder, layer, "sam");
    EXPECT_TRUE(lm::layer_offers_masks(clip.path(), layer, 1001));
}

TEST(LayerMasks, OnlyRealMaskFramesCount) {
    TempDir clip;
    const la::ArtifactOwner layer{1, "uid-1"};
    const fs::path folder = lm::sam_layer_mask_dir(clip.path(), 1);
    fs::create_directories(folder);
    la::stamp_artifact_identity(folder, layer, "sam");
    touch(folder / "layer_1.png");
    touch(folder / "layer_1.1001.tmp.png");
    touch(folder / "notes.txt");
    fs::create_directories(folder / "prompts");
    // A correctly named frame one level down does not count, because subfolders are not searched.
    touch(folder / "prompts" / "layer_1.1001.png");
    EXPECT_FALSE(lm::layer_offers_masks(clip.path(), layer, 1001));
    // The extension matches in any case, and frame 1002 is enough although 1001 is passed in the
    // call.
    touch(folder / "layer_1.1002.PNG");
    EXPECT_TRUE(lm::layer_offers_masks(clip.path(), layer, 1001));
}

}  // namespace layer_masks_test
