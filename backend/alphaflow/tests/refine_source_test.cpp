// Where a layer's keyed masks lie and whether a matting run crops the layer.
#include "backend/alphaflow/trimap/refine_source.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace refine_source_test {

namespace fs = std::filesystem;
namespace rs = tsy::refine_source;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

TEST(KeyedMasks, OnlyAnExternalLayersExistingFolderIsKeyed) {
    TempDir tmp("tsy-keyed");
    // Only this folder is made, so keyer/gone stays missing. The tracked and merged layers point
    // at the existing folder too, which leaves their source kind as the one reason for their empty
    // answer.
    fs::create_directories(tmp / "keyer/out");
    struct Case {
        std::string what;
        rs::KeyedSource layer;
        std::optional<fs::path> folder;
    };
    const std::vector<Case> cases = {
        {"relative to the clip", {1, "external", "keyer/out"}, tmp / "keyer/out"},
        {"absolute", {1, "external", (tmp / "keyer/out").string()}, tmp / "keyer/out"},
        {"missing folder", {1, "external", "keyer/gone"}, std::nullopt},
        {"no folder", {1, "external", std::nullopt}, std::nullopt},
        {"empty text", {1, "external", ""}, std::nullopt},
        {"a tracked layer", {1, "sam", "keyer/out"}, std::nullopt},
        {"a merged layer", {1, "merged", "keyer/out"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rs::keyed_mask_dir(tmp.path(), c.layer), c.folder) << c.what;
}

TEST(KeyedMasks, AKeyersLayerIsMattedWhole) {
    // Without a setting the crop is on, and "off" turns it off.
    for (const auto& [setting, crop] : {std::pair<std::optional<std::string>, bool>{std::nullopt, true},
                                        {std::string("off"), false}}) {
        // Holds the variable for one round of the loop only, so the rounds do not affect each
        // other.
        ScopedEnv env("TESSALY_LAYER_CROP", setting);
        EXPECT_EQ(rs::uses_layer_crop(false), crop);
        // A keyed layer is never cropped under either setting: the argument outweighs the
        // variable.
        EXPECT_FALSE(rs::uses_layer_crop(true));
    }
}

}  // namespace refine_source_test
