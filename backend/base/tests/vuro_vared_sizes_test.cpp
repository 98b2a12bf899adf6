// Window lengths, window plans, model inputs and lower inputs of the soft-edge engine.
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/vuro_vared_sizes.h"

namespace vuro_vared_sizes_test {

namespace vs = tsy::vuro_vared_sizes;
using tsy::Json;

TEST(VuroVaredSizes, WindowLength) {
    struct Case {
        std::int64_t total, ceiling, overlap, grain, want;
    };
    const Case cases[] = {
        {40, 24, 4, 4, 24},  // a long span takes the ceiling
        {10, 24, 4, 4, 12},  // a short one is rounded up to the grain
        {1, 24, 4, 4, 8},    // never shorter than the overlap and one grain
        {0, 24, 0, 4, 4},
        {40, 26, 2, 4, 24},  // the ceiling on the grain
        {40, 2, 0, 4, 4},    // a ceiling below the grain still holds one grain
    };
    for (const auto& c : cases)
        EXPECT_EQ(vs::window_length(c.total, c.ceiling, c.overlap, c.grain), c.want) << c.total << " " << c.ceiling;
    EXPECT_GT(vs::window_ceiling(true), vs::window_ceiling(false));
    EXPECT_THROW(vs::window_length(10, 24, 4, 0), tsy::ValueError);
}

TEST(VuroVaredSizes, PlanWindowsCoversTheSpanWithOverlaps) {
    const auto plan = vs::plan_windows(40, 24, 4, 4);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0], (vs::PlannedWindow{0, 24, 24}));
    EXPECT_EQ(plan[1], (vs::PlannedWindow{20, 40, 20}));
    const auto padded = vs::plan_windows(23, 12, 2, 4);  // 0-12, 10-22, 20-23 (3 padded to 4)
    ASSERT_EQ(padded.size(), 3u);
    EXPECT_EQ(padded[2], (vs::PlannedWindow{20, 23, 4}));
    EXPECT_TRUE(vs::plan_windows(0, 12, 2, 4).empty());
    EXPECT_EQ(vs::plan_windows(5, 12, 2, 4), (std::vector<vs::PlannedWindow>{{0, 5, 8}}));
    EXPECT_THROW(vs::plan_windows(40, 4, 4, 4), tsy::ValueError);
}

TEST(VuroVaredSizes, TemporalSettingsAndOverlap) {
    EXPECT_EQ(vs::validate_temporal_settings(24, 4, 4), std::make_pair(std::int64_t{24}, std::int64_t{4}));
    try {
        vs::validate_temporal_settings(4, 4, 4);
        FAIL();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "a window overlap of 4 frames needs windows longer than 4 frames; these hold 4");
    }
    EXPECT_THROW(vs::validate_temporal_settings(0, 0, 4), tsy::ValueError);
    EXPECT_THROW(vs::validate_temporal_settings(8, 2, 0), tsy::ValueError);

    EXPECT_EQ(vs::validate_overlap(std::nullopt), vs::DEFAULT_OVERLAP);
    EXPECT_EQ(vs::validate_overlap(Json(nullptr)), vs::DEFAULT_OVERLAP);
    EXPECT_EQ(vs::validate_overlap(Json(8)), 8);
    EXPECT_EQ(vs::validate_overlap(Json(2.0)), 2);
    for (const Json& bad : {Json(-1), Json(17), Json(2.5), Json("4"), Json(true)})
        EXPECT_THROW(vs::validate_overlap(bad), tsy::ValueError) << bad.dump();
}

TEST(VuroVaredSizes, ModelInput) {
    struct Case {
        int w, h;
        vs::ModelInput want;
    };
    const Case cases[] = {
        {300, 200, {768, 768, 1.0}},      // small boxes go in at the least input
        {1000, 801, {1024, 832, 1.0}},    // rounded up to multiples of 64
        {2048, 1152, {2048, 1152, 1.0}},  // the largest input at its own size
        {4096, 1152, {2048, 768, 0.5}},   // too wide: halved, shape kept
        {3840, 2160, {2048, 1152, 2048.0 / 3840}},
    };
    for (const auto& c : cases) {
        const auto got = vs::model_input(c.w, c.h);
        EXPECT_EQ(got.in_w, c.want.in_w) << c.w << "x" << c.h;
        EXPECT_EQ(got.in_h, c.want.in_h) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(got.scale, c.want.scale) << c.w << "x" << c.h;
        // The window of the layer's size covers the box.
        EXPECT_GE(got.in_w / got.scale + 1e-6, c.w);
        EXPECT_GE(got.in_h / got.scale + 1e-6, c.h);
    }
    EXPECT_THROW(vs::model_input(0, 10), tsy::ValueError);
}

TEST(VuroVaredSizes, FitInput) {
    // Need grows with the pixel count and the frames.
    const vs::NeedFn need = [](int w, int h, std::int64_t frames) {
        return static_cast<std::int64_t>(w) * h * frames;
    };
    const std::int64_t frames = 24;
    EXPECT_EQ(vs::fit_input(1920, 1088, frames, 1920LL * 1088 * frames, need), std::make_pair(1920, 1088));
    const auto lower = vs::fit_input(1920, 1088, frames, 1280LL * 720 * frames, need);
    ASSERT_TRUE(lower);
    EXPECT_LE(static_cast<std::int64_t>(lower->first) * lower->second, 1280LL * 720);
    EXPECT_EQ(lower->first % vs::INPUT_STEP, 0);
    EXPECT_EQ(lower->second % vs::INPUT_STEP, 0);
    EXPECT_LT(lower->first, 1920);
    EXPECT_FALSE(vs::fit_input(1920, 1088, frames, 1000, need));
}

}  // namespace vuro_vared_sizes_test
