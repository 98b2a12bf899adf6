// The crop rule of object removal: the area of a sample size, pixel boxes, and plans that
// stay inside the plate with sample sides in steps of 16.
#include <gtest/gtest.h>

#include "backend/holefill/cleanup_crop.h"
#include "backend/base/core/errors.h"

namespace cleanup_crop_test {

namespace cc = tsy::cleanup_crop;
using tsy::Json;

TEST(CleanupCrop, AreaOfASampleSize) {
    EXPECT_EQ(cc::area_of("384x672"), 384 * 672);
    // Spaces around the text and an upper-case X are accepted, so this gives 399360.
    EXPECT_EQ(cc::area_of(" 480X832 "), 480 * 832);
    // A JSON number is refused by type, while text that can't be read as a size is a ValueError.
    EXPECT_THROW(cc::area_of(Json(384)), tsy::TypeError);
    // The bad texts cover a missing separator, either side missing, letters, a zero side and a
    // negative side.
    for (const char* bad : {"384", "x672", "384x", "axb", "0x672", "-4x8"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(cc::area_of(bad), tsy::ValueError);
    }
}

TEST(CleanupCrop, FullFrameAndPixelBoxes) {
    EXPECT_TRUE(cc::is_full_frame({0, 0, 1, 1}));
    EXPECT_FALSE(cc::is_full_frame({0, 0, 1, 0.99}));
    // The input holds left, top, right and bottom as fractions, the result x, y, width and height
    // in pixels: 0.25 * 1920 = 480, 0.5 * 1080 = 540, and (0.75 - 0.25) * 1920 = 960.
    EXPECT_EQ(cc::norm_to_px({0.25, 0.5, 0.75, 1.0}, {1920, 1080}), (cc::PixelBox{480, 540, 960, 540}));
    // Too thin to cover a pixel.
    EXPECT_LE(cc::norm_to_px({0.5, 0.2, 0.5001, 0.4}, {1920, 1080})[2], 0);
}

TEST(CleanupCrop, PlansCoverTheBoxInsideThePlateAtTheSamplesAspect) {
    const std::int64_t area = 384 * 672;
    struct Case {
        const char* name;
        std::pair<std::int64_t, std::int64_t> plate;
        std::optional<cc::PixelBox> box;
    };
    // The last case has a box equal to the plate, so the bounds below leave one possible crop: 0,
    // 0, 1280, 720.
    const Case cases[] = {
        {"whole plate", {1920, 1080}, std::nullopt},
        {"centre box", {1920, 1080}, cc::PixelBox{800, 400, 200, 300}},
        {"box on the left edge", {1920, 1080}, cc::PixelBox{0, 100, 50, 900}},
        {"wide box at the bottom", {1920, 1080}, cc::PixelBox{100, 1000, 1700, 80}},
        {"portrait plate", {1080, 1920}, cc::PixelBox{500, 100, 100, 100}},
        {"whole plate as a box", {1280, 720}, cc::PixelBox{0, 0, 1280, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cc::CropPlan p = cc::plan(c.box, area, c.plate);
        const auto [sw, sh] = p.sample_wh;
        EXPECT_EQ(sw % cc::SIDE_STEP, 0);
        EXPECT_EQ(sh % cc::SIDE_STEP, 0);
        // Zero also divides evenly by the step, so the remainder checks alone would let an empty
        // side pass.
        EXPECT_GE(sw, cc::SIDE_STEP);
        EXPECT_GE(sh, cc::SIDE_STEP);
        // The pair is width first, the text height first.
        EXPECT_EQ(p.sample_size, std::to_string(sh) + "x" + std::to_string(sw));
        // Near the area asked for.
        EXPECT_NEAR(static_cast<double>(sw * sh) / static_cast<double>(area), 1.0, 0.25);
        // Without a box the plan carries no crop at all, not one the size of the plate.
        if (!c.box) {
            EXPECT_FALSE(p.crop_px);
            continue;
        }
        ASSERT_TRUE(p.crop_px);
        const auto [x, y, w, h] = *p.crop_px;
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + w, c.plate.first);
        EXPECT_LE(y + h, c.plate.second);
        const auto& b = *c.box;
        EXPECT_LE(x, b[0]);
        EXPECT_LE(y, b[1]);
        EXPECT_GE(x + w, b[0] + b[2]);
        EXPECT_GE(y + h, b[1] + b[3]);
    }
}

}  // namespace cleanup_crop_test
