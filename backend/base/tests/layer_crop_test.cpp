// Layer crop plans: the switch, the overscan setting, and stabilised windows from a
// layer's recorded boxes and from mask boxes.
#include <gtest/gtest.h>

#include "backend/base/clip/layer_crop.h"
#include "backend/base/tests/support.h"

namespace layer_crop_test {

namespace lc = tsy::layer_crop;
using tsy::testing::ScopedEnv;

TEST(LayerCrop, SwitchAndOverscan) {
    // The switch is on when unset. Off values are read without regard to case or outer blanks, as
    // " OFF " shows.
    for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"1", true}, {" OFF ", false}, {"0", false}, {"no", false}, {"False", false}}) {
        ScopedEnv env("TESSALY_LAYER_CROP", value);
        EXPECT_EQ(lc::enabled(), on) << value.value_or("<unset>");
    }
    {
        // The inner block ends this override before the next one sets the same variable.
        ScopedEnv env("TESSALY_SAM3_CROP_OVERSCAN", std::nullopt);
        EXPECT_TRUE(lc::overscan_is_default());
        EXPECT_EQ(lc::overscan(), lc::DEFAULT_OVERSCAN);
    }
    ScopedEnv env("TESSALY_SAM3_CROP_OVERSCAN", "0.5");
    EXPECT_FALSE(lc::overscan_is_default());
    EXPECT_EQ(lc::overscan(), 0.5);
}

TEST(LayerCrop, StabilisedWindowsFollowTheObject) {
    // Frames 10..14 recorded, 12 missing: it takes frame 11's box.
    std::map<std::int64_t, std::array<double, 4>> boxes{
        {10, {0.1, 0.2, 0.2, 0.4}}, {11, {0.3, 0.2, 0.35, 0.3}}, {13, {0.5, 0.2, 0.6, 0.4}}, {14, {0.6, 0.8, 0.7, 0.95}}};
    // On a 200 by 100 plate the largest box is 20 by 20 pixels, and an overscan of 0.5 adds 10 on
    // each side, giving 40 by 40. Frame 11's box is just 10 by 10 but gets the same window size,
    // so the crop does not change scale between frames.
    const auto plan = lc::windows_for_layer(boxes, 200, 100, {.overscan = 0.5});
    ASSERT_EQ(plan.size(), 5u);
    const auto& first = plan.at(10).box;
    for (const auto& [frame, window] : plan) {
        EXPECT_EQ(window.box.width(), 40) << frame;  // the widest box, 20 px, grown by half on each side
        EXPECT_EQ(window.box.height(), 40) << frame;
        EXPECT_GE(window.box.x0, 0);
        EXPECT_LE(window.box.y1, 99);
    }
    // Frame 10's box starts at 0.1 * 200 = 20, and 10 pixels of overscan bring the window to 10.
    EXPECT_EQ(first.x0, 10);
    EXPECT_EQ(plan.at(12), plan.at(11));
    EXPECT_LT(plan.at(11).box.x0, plan.at(13).box.x0);
    // Frame 14's box covers rows 80 to 94, so a centred 40 pixel window would run past the last
    // row, 99. It is shifted up rather than cut, which keeps its height.
    EXPECT_EQ(plan.at(14).box.y1, 99) << "moved to lie on the plate";

    EXPECT_TRUE(lc::windows_for_layer({}, 200, 100).empty());
    EXPECT_TRUE(lc::windows_for_layer({{1, {0.0, 0.0, 1.0, 1.0}}}, 200, 100).empty()) << "nothing to crop to";
}

TEST(LayerCrop, PlansFromMaskBoxesKeyedByPosition) {
    const std::map<std::size_t, std::array<int, 4>> boxes{{1, {10, 10, 29, 19}}, {3, {50, 10, 69, 19}}};
    // With no overscan and two boxes of equal size, 20 by 10, the windows equal the boxes.
    // Position 2 has no box and holds the one from position 1.
    const auto plan = lc::plan_for_layer(boxes, 200, 100, {0, 1, 2, 3}, {.overscan = 0.0});
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan.at(0), plan.at(1)) << "before the first box: the first box";
    EXPECT_EQ(plan.at(1).box, (tsy::crop_window::CropWindow{10, 10, 29, 19}));
    EXPECT_EQ(plan.at(2), plan.at(1));
    EXPECT_EQ(plan.at(3).box, (tsy::crop_window::CropWindow{50, 10, 69, 19}));
    EXPECT_TRUE(lc::plan_for_layer({}, 200, 100, {0}).empty());
}

TEST(LayerCrop, NormalisedBoxesBecomeInclusivePixelBoxes) {
    struct Case {
        const char* name;
        std::array<double, 4> box;
        std::optional<std::array<int, 4>> pixels;
    };
    // Pixel boxes include their last column and row, so an end of 0.2 on 100 columns gives 20 - 1
    // = 19. Starts round down and ends round up: 0.105 to 0.195 is 10.5 to 19.5, widened to 10 to
    // 20, hence columns 10 to 19.
    const Case cases[] = {
        {"columns 10-19, rows 0-9", {0.1, 0.0, 0.2, 0.2}, std::array<int, 4>{10, 0, 19, 9}},
        {"a part pixel counts whole", {0.105, 0.01, 0.195, 0.19}, std::array<int, 4>{10, 0, 19, 9}},
        {"the whole plate", {0.0, 0.0, 1.0, 1.0}, std::array<int, 4>{0, 0, 99, 49}},
        {"kept on the plate", {-0.5, -0.1, 1.5, 2.0}, std::array<int, 4>{0, 0, 99, 49}},
        {"empty", {0.3, 0.3, 0.3, 0.5}, std::nullopt},
        {"off the plate", {1.2, 0.0, 1.4, 0.5}, std::nullopt},
        {"not a number", {std::nan(""), 0.0, 0.5, 0.5}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A box with no usable area is left out of the result, not stored as an empty entry; the
        // others keep their key, here 7.
        const auto out = lc::norm_boxes_to_pixels({{7, c.box}}, 100, 50);
        if (c.pixels) {
            ASSERT_EQ(out.size(), 1u) << c.name;
            EXPECT_EQ(out.at(7), *c.pixels) << c.name;
        } else {
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
}

}  // namespace layer_crop_test
