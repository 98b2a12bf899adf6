// Array indices of a run's names, the stored plan's windows by run position, and the
// crop windows of a run with their fallback to the masks.
#include <gtest/gtest.h>

#include "backend/alphaflow/crop_windows.h"
#include "backend/base/tests/support.h"

namespace crop_windows_test {

namespace af = tsy::alphaflow;
namespace lc = tsy::layer_crop;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using tsy::testing::ScopedEnv;

// Checks how a run gets its crop windows: from the boxes the layer's tracking recorded or, where
// that plan is incomplete or would cut a mask, from the masks. tracked_layer() supplies recorded
// boxes, tracked_masks() turns the same boxes into masks, and summary() makes masks that have
// nothing to do with a layer. Expected windows come from the planning functions themselves, so no
// window size is written down here. The crop switch is read from the environment, so the tests of
// _crop_windows_for first clear TESSALY_LAYER_CROP. W and H are the plate's size in pixels.
constexpr int W = 400, H = 200;

std::vector<std::string> names(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("plate." + std::to_string(first + i) + ".png");
    return out;
}

// A layer whose tracking recorded a small box on every frame 30..69, moving right.
tsy::promptbench::Layer tracked_layer(std::int64_t first = 30, std::int64_t last = 69) {
    tsy::promptbench::Layer layer{1, "Hero", "#ff0000"};
    for (std::int64_t f = first; f <= last; ++f) {
        // Fractions of the plate: frame 40 has x = 0.1 + 0.005 * 10 = 0.15, a box from 0.15 to
        // 0.25. The last default frame, 69, ends at 0.395, so the boxes stay inside the plate.
        const double x = 0.1 + 0.005 * static_cast<double>(f - first);
        layer.crop_boxes[f] = {x, 0.3, x + 0.1, 0.5};
    }
    return layer;
}

af::MaskSummary summary(int count) {
    std::vector<af::MaskAnswer> answers;
    // Corners in pixels, one pixel further right per frame: position 0 has {10, 20, 60, 80},
    // position 2 has {12, 20, 62, 80}.
    for (int i = 0; i < count; ++i) answers.push_back({true, af::Box{10 + i, 20, 60 + i, 80}});
    return af::MaskSummary::of(answers);
}

// The masks the track left for the run's frames: their boxes are the boxes it recorded.
af::MaskSummary tracked_masks(const tsy::promptbench::Layer& layer, const std::vector<std::int64_t>& indices) {
    const auto pixels = lc::norm_boxes_to_pixels(layer.crop_boxes, W, H);
    std::vector<af::MaskAnswer> answers;
    // at() throws for a frame without a recorded box, so the indices must lie in the layer's
    // tracked range.
    for (const std::int64_t f : indices) answers.push_back({true, pixels.at(f)});
    return af::MaskSummary::of(answers);
}

TEST(ArrayIndices, CompleteOrAbsent) {
    tsy::shotmemo::ClipEntry clip;
    // Array indices count from the clip's first frame: disk number 1041 with a start of 1001 is
    // index 40.
    clip.start_frame = 1001;
    EXPECT_EQ(af::_array_indices_for(names(1041, 3), clip), (std::vector<std::int64_t>{40, 41, 42}));
    // An empty list and no list at all both give no answer, not an empty list of indices.
    EXPECT_FALSE(af::_array_indices_for(std::vector<std::string>{}, clip));
    EXPECT_FALSE(af::_array_indices_for(std::nullopt, clip));
    EXPECT_FALSE(af::_array_indices_for(std::vector<std::string>{"a.1001.png", "notes", "a.1003.png"}, clip))
        << "never a shorter list";
}

TEST(StoredWindows, KeyedByRunPositionAllOrNothing) {
    const auto layer = tracked_layer();
    std::vector<std::int64_t> indices;
    for (std::int64_t f = 40; f < 60; ++f) indices.push_back(f);
    // Planned over the whole recorded range, keyed by array index. The run's windows have to be
    // taken from this plan, not planned again from its own 20 frames.
    const auto whole = lc::windows_for_layer(layer.crop_boxes, W, H);
    const auto run = af::_stored_windows_for_run(&layer, indices, W, H);
    ASSERT_EQ(run.size(), 20u);
    // The key changes from array index to run position: run.at(0) is whole.at(40), run.at(19) is
    // whole.at(59).
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(run.at(i), whole.at(40 + static_cast<std::int64_t>(i))) << i;

    indices.push_back(75);  // beyond the layer's recorded range
    // Twenty of the 21 frames still have a window, yet the result is empty; a partial plan would
    // leave one position without a crop.
    EXPECT_TRUE(af::_stored_windows_for_run(&layer, indices, W, H).empty());
    // A layer without boxes, no layer and no indices each give an empty plan, which callers read
    // as no stored plan.
    tsy::promptbench::Layer bare{2, "Bare", "#00ff00"};
    EXPECT_TRUE(af::_stored_windows_for_run(&bare, indices, W, H).empty());
    EXPECT_TRUE(af::_stored_windows_for_run(nullptr, indices, W, H).empty());
    EXPECT_TRUE(af::_stored_windows_for_run(&layer, std::nullopt, W, H).empty());
}

TEST(CropWindowsFor, StoredPlanFirstThenTheMasks) {
    ScopedEnv env("TESSALY_LAYER_CROP", std::nullopt);
    const auto layer = tracked_layer();
    std::vector<std::int64_t> indices{40, 41, 42};
    const auto stored = af::_stored_windows_for_run(&layer, indices, W, H);
    {
        SCOPED_TRACE("complete stored windows");
        // The plate size goes in as {H, W}, height first, while the planning functions take W
        // before H. Swapping them would compile, since both are ints.
        const auto out = af::_crop_windows_for(tracked_masks(layer, indices), {H, W}, {.layer = &layer, .indices = indices});
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out->at(i), stored.at(i).box);
    }
    {
        SCOPED_TRACE("one frame missing from the plan: every frame planned from the masks");
        // Index 99 was never tracked, so the stored plan comes back empty. Positions 0 and 1 are
        // then planned from the masks too, although 40 and 41 have stored windows.
        const std::vector<std::int64_t> holed{40, 41, 99};
        const auto out = af::_crop_windows_for(summary(3), {H, W}, {.layer = &layer, .indices = holed});
        const auto from_masks = lc::plan_for_layer(summary(3).boxes(), W, H, {0, 1, 2});
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out->at(i), from_masks.at(i).box);
    }
    {
        SCOPED_TRACE("masks without boxes");
        EXPECT_FALSE(af::_crop_windows_for(af::MaskSummary({false, false}, {}), {H, W}));
        // The layer and indices alone would give a complete stored plan; without masks there is
        // still no answer.
        EXPECT_FALSE(af::_crop_windows_for(af::MaskSummary({}, {}), {H, W}, {.layer = &layer, .indices = indices}))
            << "no masks";
    }
    {
        SCOPED_TRACE("an object that fills the plate: an empty plan, no crop");
        // The box corners are inclusive, so W - 1 and H - 1 reach the last column and row. The
        // result holds a value that is empty, unlike the missing value for masks without boxes,
        // and a caller has to tell the two apart.
        const af::MaskSummary full = af::MaskSummary::of({{true, af::Box{0, 0, W - 1, H - 1}}});
        const auto out = af::_crop_windows_for(full, {H, W});
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->empty());
    }
    {
        SCOPED_TRACE("the feature off");
        // Overrides the outer setting for this block only. The masks have boxes, so the switch
        // alone is what leaves no windows.
        ScopedEnv off("TESSALY_LAYER_CROP", "off");
        EXPECT_FALSE(af::_crop_windows_for(summary(3), {H, W}, {.layer = &layer, .indices = indices}));
    }
}

// Masks put in place after the track (a hand-drawn mask, another tool's) are what the run
// reads: wherever one reaches past the window the recorded boxes planned, grown by the
// band the matte is solved over, every window is planned from the masks instead, and no
// mask is cut; masks within the plan's margin keep the stored plan.
TEST(CropWindowsFor, MasksReplacedAfterTheTrackAreNeverCut) {
    ScopedEnv env("TESSALY_LAYER_CROP", std::nullopt);
    const auto layer = tracked_layer();
    const std::vector<std::int64_t> indices{40, 41, 42};
    const auto stored = af::_stored_windows_for_run(&layer, indices, W, H);
    const auto tracked = lc::norm_boxes_to_pixels(layer.crop_boxes, W, H);
    struct Case {
        const char* what;
        std::function<af::Box(af::Box)> change;  // of the second frame's mask box
        bool stored;                             // the stored plan stands
    };
    // The tracked box is about 40 pixels wide and 40 high. A shift of 60 moves it wholly off its
    // old place, while shrinking by 3 on each side keeps it inside and must not cause a new plan.
    const std::vector<Case> cases = {
        {"as tracked", [](af::Box b) { return b; }, true},
        {"shrunk", [](af::Box b) { return af::Box{b[0] + 3, b[1] + 3, b[2] - 3, b[3] - 3}; }, true},
        {"reaching to the plate's bottom", [](af::Box b) { return af::Box{b[0], b[1], b[2], H - 1}; }, false},
        {"reaching left", [](af::Box b) { return af::Box{b[0] - 30, b[1], b[2], b[3]}; }, false},
        {"moved off its box", [](af::Box b) { return af::Box{b[0] + 60, b[1], b[2] + 60, b[3]}; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<af::MaskAnswer> answers;
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const af::Box box = tracked.at(indices[i]);
            // Only the second mask changes, yet all three windows are compared with one plan
            // below: a single mask that reaches out replaces every window.
            answers.push_back({true, i == 1 ? c.change(box) : box});
        }
        const af::MaskSummary masks = af::MaskSummary::of(answers);
        // Made anew for each case, so a line logged for an earlier case cannot count for this one.
        LogCapture capture;
        const auto out = af::_crop_windows_for(masks, {H, W}, {.layer = &layer, .indices = indices});
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), indices.size());
        const auto from_masks = lc::plan_for_layer(masks.boxes(), W, H, {0, 1, 2});
        for (std::size_t i = 0; i < indices.size(); ++i) {
            EXPECT_EQ(out->at(i), c.stored ? stored.at(i).box : from_masks.at(i).box) << i;
            const af::Box& b = masks.boxes().at(i);
            const auto& w = out->at(i);
            // Checked for both plans: whichever was chosen, the window must hold the box of the
            // mask the run reads.
            EXPECT_TRUE(b[0] >= w.x0 && b[1] >= w.y0 && b[2] <= w.x1 && b[3] <= w.y1) << "mask " << i << " cut";
        }
        // The emptiness test has to come first, because front() on an empty vector is undefined.
        const bool said = !capture.messages(af::LOGGER_NAME, Level::info).empty() &&
                          capture.messages(af::LOGGER_NAME, Level::info).front().find("reaches past") != std::string::npos;
        EXPECT_EQ(said, !c.stored) << ::testing::PrintToString(capture.messages(af::LOGGER_NAME));
    }
}

TEST(CropWindowsFor, ThePlanLineNamesTheLayerAndTheFirstWindow) {
    ScopedEnv env("TESSALY_LAYER_CROP", std::nullopt);
    const auto layer = tracked_layer();
    const std::vector<std::int64_t> indices{40, 41};
    // Position 0 of the run, array index 40; the log line gives the size of this window only.
    const auto first = af::_stored_windows_for_run(&layer, indices, W, H).at(0).box;
    const af::MaskSummary masks = tracked_masks(layer, indices);
    LogCapture capture;
    af::_crop_windows_for(masks, {H, W}, {.layer = &layer, .indices = indices});
    EXPECT_TRUE(capture.messages(af::LOGGER_NAME).empty()) << "no status reporter, no line";
    // Does nothing with its text: that a reporter is set is enough to turn the line on, and the
    // line is read from the log.
    const auto report = [](const std::string&) {};
    af::_crop_windows_for(masks, {H, W}, {.status = report, .layer = &layer, .indices = indices});
    af::_crop_windows_for(masks, {H, W},
                          {.status = report, .label = "Layer 1/2 (Hero)", .layer = &layer, .indices = indices});
    const std::string size = "crop " + std::to_string(first.width()) + "x" + std::to_string(first.height()) +
                             " of 400x200 (at its own size)";
    // Three calls, two lines: the first had no reporter. Without a label the line says "layer".
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              (std::vector<std::string>{"Crop plan: layer: " + size, "Crop plan: Layer 1/2 (Hero): " + size}));
}

}  // namespace crop_windows_test
