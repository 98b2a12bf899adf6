// The cropped second pass's planning: the stretches worth a cropped session and their
// seeds, and the windows of one stretch.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/masktrack/two_pass_track.h"

namespace two_pass_track_test {

namespace tp = tsy::two_pass_track;
using Boxes = std::map<std::int64_t, tp::PixelBox>;

// A square box of `side` pixels at (x, 40) on frames first..last.
void add_boxes(Boxes& boxes, std::int64_t first, std::int64_t last, int side, int x = 20) {
    // Corners are inclusive, so the far edge is x + side - 1: with side 20 and x 20 the box spans
    // pixels 20..39, which is 20 wide.
    for (std::int64_t f = first; f <= last; ++f) boxes[f] = {x, 40, x + side - 1, 40 + side - 1};
}

TEST(TwoPassTrack, TheSmallShareIsTheTighterOfTheWindowFitAndTheEntryShare) {
    struct Case {
        double overscan, share;
        const char* percent;  // as the log line prints it
    };
    // The window reaches overscan beyond the box on both sides, so the largest share that still
    // fits is 1 / (1 + 2 * overscan), and the smaller of that and the entry share wins. With
    // overscan 0.2 the fit is 1 / 1.4, about 71 percent, so a share of 0.8 is cut to 71. With
    // overscan 2.0 it is 1 / 5, which undercuts 0.25.
    for (const Case& c : {Case{0.2, tp::CROP_RETRACK_ENTER_SHARE, "25"}, Case{0.2, 0.8, "71"}, Case{2.0, 0.25, "20"},
                          Case{0.0, 1.5, "100"}})
        EXPECT_EQ(fmt::sprintf("%.0f", tp::entered_below(c.overscan, c.share) * 100.0), c.percent)
            << c.overscan << " " << c.share;
}

TEST(TwoPassTrack, StretchesOfASmallObjectBecomeChunks) {
    // A 160 x 120 plate with overscan 0.2: small means a box side below 30 pixels.
    struct Case {
        const char* name;
        Boxes boxes;
        std::int64_t lo, hi;
        std::vector<tp::WalkChunk> chunks;
    };
    // Each span reads first frame, last frame, box side; frames outside the spans get no box,
    // which is how the cases below make their gaps.
    auto boxes = [](std::initializer_list<std::array<std::int64_t, 3>> spans) {
        Boxes b;
        for (const auto& s : spans) add_boxes(b, s[0], s[1], static_cast<int>(s[2]));
        return b;
    };
    // The cases pin the limits: a chunk needs 8 frames (3..10 passes, 0..6 has 7), and up to 3
    // frames without a box are bridged. In the bridged case neither run of 5 frames would do
    // alone, but joined they give 0..12. A side of exactly 30 already counts as large, and one
    // such frame splits a stretch although a gap of that length would be bridged.
    const Case cases[] = {
        {"small all along", boxes({{0, 19, 20}}), 0, 19, {{0, 19, 0}}},
        {"one frame short of the minimum", boxes({{0, 6, 20}}), 0, 19, {}},
        {"exactly the minimum", boxes({{3, 10, 20}}), 0, 19, {{3, 10, 3}}},
        {"a gap of three frames is bridged", boxes({{0, 4, 20}, {8, 12, 20}}), 0, 19, {{0, 12, 0}}},
        {"a gap of four ends the stretch", boxes({{0, 7, 20}, {12, 19, 20}}), 0, 19, {{0, 7, 0}, {12, 19, 12}}},
        {"a large frame ends the stretch", boxes({{0, 9, 20}, {10, 10, 30}, {11, 19, 20}}), 0, 19,
         {{0, 9, 0}, {11, 19, 11}}},
        {"large all along", boxes({{0, 19, 30}}), 0, 19, {}},
        {"trailing frames without a mask stay out", boxes({{0, 9, 20}}), 0, 12, {{0, 9, 0}}},
        {"only the range counts", boxes({{0, 19, 20}}), 5, 14, {{5, 14, 5}}},
        {"a range cut below the minimum", boxes({{0, 19, 20}}), 5, 10, {}},
        {"no boxes", {}, 0, 19, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tp::plan_walk_chunks(c.boxes, {}, c.lo, c.hi, 160, 120, {.overscan = 0.2}), c.chunks) << c.name;
}

TEST(TwoPassTrack, TheSeedPrefersAWalkAnchorThenAKeyframeThenACorrection) {
    Boxes b;
    add_boxes(b, 0, 10, 20);
    add_boxes(b, 14, 19, 20);  // frames 11..13 have no mask: bridged, never a seed
    struct Case {
        const char* name;
        std::vector<tp::Walk> walks;
        std::vector<std::int64_t> keyframes, corrections;
        std::int64_t seed;
    };
    // Walks read first frame, last frame, anchor. Keyframe lists may be unsorted: {15, 4} gives
    // seed 4. In the passed-over case the anchor 11 and the keyframe 12 both fall in the gap
    // 11..13, so the choice drops through to the first frame, 0.
    const Case cases[] = {
        {"nothing to prefer: the first frame", {}, {}, {}, 0},
        {"the earliest keyframe", {}, {15, 4}, {2}, 4},
        {"a walk's anchor over an earlier keyframe", {{0, 19, 15}}, {4, 15}, {}, 15},
        {"a correction when no keyframe lies inside", {}, {40}, {7, 5}, 5},
        {"a keyframe without a mask is passed over", {{0, 19, 11}}, {12}, {}, 0},
        {"an anchor outside the stretch is passed over", {{20, 40, 30}}, {6}, {}, 6},
    };
    for (const Case& c : cases) {
        const auto chunks = tp::plan_walk_chunks(
            b, c.walks, 0, 19, 160, 120, {.overscan = 0.2, .keyframes = c.keyframes, .corrective_frames = c.corrections});
        // The stretch is the same 0..19 in each case, so only the seed may differ; the assert also
        // guards the index into chunks below.
        ASSERT_EQ(chunks.size(), 1u) << c.name;
        EXPECT_EQ(chunks[0], (tp::WalkChunk{0, 19, c.seed})) << c.name;
    }
}

// A keyframe boxed on another object governs the frames after it: no chunk seeded before
// it may carry the earlier object over them.
TEST(TwoPassTrack, AStretchIsCutBeforeEachKeyframeThatGovernsTheFramesAfterIt) {
    Boxes b;
    add_boxes(b, 0, 29, 20);
    struct Case {
        const char* name;
        std::vector<std::int64_t> cuts;
        std::vector<tp::WalkChunk> chunks;
    };
    // The first keyframe makes no cut, because the frames before it have no other keyframe to
    // follow. So {2, 5, 20} gives the pieces 0..4, 5..19 and 20..29, and the first is dropped for
    // having 5 frames where 8 are needed.
    const Case cases[] = {
        {"no cut", {}, {{0, 29, 0}}},
        {"the stretch's first keyframe governs both ways", {9}, {{0, 29, 9}}},
        {"a later one: each piece from its own keyframe", {0, 12}, {{0, 11, 0}, {12, 29, 12}}},
        {"a piece too short is no chunk", {2, 5, 20}, {{5, 19, 5}, {20, 29, 20}}},
        {"a cut past the range is passed over", {3, 40}, {{0, 29, 3}}},
    };
    for (const Case& c : cases) {
        // The same list is passed as keyframes and as cuts, so each piece finds its own cut frame
        // as the preferred seed.
        const std::vector<std::int64_t>& keyframes = c.cuts;
        EXPECT_EQ(tp::plan_walk_chunks(b, {}, 0, 29, 160, 120,
                                       {.overscan = 0.2, .keyframes = keyframes, .cut_at = c.cuts}),
                  c.chunks)
            << c.name;
    }
}

TEST(TwoPassTrack, AChunkGetsOneWindowPerFrameOfOneSize) {
    Boxes local;
    local[0] = {10, 10, 29, 29};    // 20 x 20
    local[6] = {100, 60, 119, 79};  // frames 1..5 follow frame 0, 6..9 frame 6
    local[12] = {0, 0, 159, 119};   // past the chunk: ignored
    // The chunk has 10 frames, 0..9. The box on frame 12 fills the plate, so counting it would
    // leave no room for a window and the plan would come back empty.
    const auto plan = tp::plan_crop_windows(local, 10, 160, 120, {.overscan = 0.2});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->windows.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& w = plan->windows[i];
        EXPECT_EQ(w[2] - w[0] + 1, 28) << i;  // 20 x 1.4
        EXPECT_EQ(w[3] - w[1] + 1, 28) << i;
        const int cx = i < 6 ? 20 : 110;
        EXPECT_NEAR((w[0] + w[2]) / 2.0, cx, 1.0) << i;
    }
    // The 28 pixel window is enlarged for the model until its side is 256.
    EXPECT_EQ(plan->crop_input, (std::pair<int, int>{256, 256}));

    // A blind seed widens the window by the size rate.
    const auto blind = tp::plan_crop_windows(local, 10, 160, 120, {.size_rate = tp::CROP_WINDOW_SIZE_RATE, .overscan = 0.2});
    ASSERT_TRUE(blind);
    EXPECT_EQ(blind->windows[0][2] - blind->windows[0][0] + 1, 35);  // 20 x 1.4 x 1.25
}

TEST(TwoPassTrack, NoWindowFitsWithoutBoxesOrWhenItWouldCoverThePlate) {
    EXPECT_FALSE(tp::plan_crop_windows({}, 10, 160, 120, {.overscan = 0.2}));
    // The box is 150 x 110, and 1.4 times that is 210 x 154, more than the 160 x 120 plate.
    EXPECT_FALSE(tp::plan_crop_windows({{0, {0, 0, 149, 109}}}, 10, 160, 120, {.overscan = 0.2}));
    EXPECT_FALSE(tp::plan_crop_windows({{10, {0, 0, 9, 9}}}, 10, 160, 120, {.overscan = 0.2})) << "no box inside";
    // A chunk of zero frames has no plan, even with a usable box on frame 0.
    EXPECT_FALSE(tp::plan_crop_windows({{0, {0, 0, 9, 9}}}, 0, 160, 120, {.overscan = 0.2}));
}

TEST(TwoPassTrack, TheModelInputKeepsTheWindowsAspect) {
    struct Case {
        tp::PixelBox box;
        int plate_w, plate_h;
        std::pair<int, int> input;
    };
    // Overscan 0 makes the window equal to the box, so only the scaling is tested. The longer side
    // is raised to 256: 40 x 20 grows by 6.4 to 256 x 128. At 400 x 100 the longer side is already
    // past 256, so nothing is scaled.
    for (const Case& c : {Case{{0, 0, 39, 19}, 160, 120, {256, 128}},       // 40 x 20 window up to 256 x 128
                          Case{{0, 0, 399, 99}, 1920, 1080, {400, 100}}}) {  // large enough: kept
        const auto plan = tp::plan_crop_windows({{0, c.box}}, 3, c.plate_w, c.plate_h, {.overscan = 0.0});
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->crop_input, c.input);
    }
}

}  // namespace two_pass_track_test
