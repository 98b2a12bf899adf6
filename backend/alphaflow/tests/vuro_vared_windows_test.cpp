// The Vuro Vared crop plan of a layer: one model input per layer, windows centred on
// each frame's box and kept on the plate, the whole plate without a box plan, and the
// plan line.
#include <gtest/gtest.h>

#include "backend/alphaflow/vuro_vared/vuro_vared_windows.h"
#include "backend/base/tests/support.h"

namespace vuro_vared_windows_test {

namespace af = tsy::alphaflow;
namespace cw = tsy::crop_window;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using tsy::testing::ScopedEnv;
using BoxPlan = std::map<af::Position, cw::CropWindow>;

// Every position gets the same answer: flagged(3) gives three masks with the box 10,10 to 40,40,
// and flagged(3, false) gives three masks without foreground, each with an empty optional in place
// of the box.
af::MaskSummary flagged(std::size_t count, bool nonempty = true) {
    std::vector<af::MaskAnswer> answers;
    for (std::size_t i = 0; i < count; ++i)
        answers.push_back({nonempty, nonempty ? std::optional<af::Box>(af::Box{10, 10, 40, 40}) : std::nullopt});
    return af::MaskSummary::of(answers);
}

// Plans with `boxes` as the box plan of the run.
std::optional<af::VuroVaredCropPlan> plan_with(const BoxPlan& boxes, af::PlateSize plate,
                                               const af::CropWindowsOptions& options = {}) {
    // The guard has to live until the call below returns, because it is what makes that call use
    // this planner. The lambda holds its own copy of the boxes and ignores its arguments, so the
    // masks from flagged() have no effect on the box plan.
    af::detail::VuroVaredBoxPlannerGuard guard(
        [boxes](const af::MaskSummary&, af::PlateSize, const af::CropWindowsOptions&) { return boxes; });
    // The mask count runs up to the highest position in the box plan: boxes for 0 to 4 give five
    // masks. An empty plan has no last entry to read, so it falls back to three masks, the number
    // the whole plate test expects.
    return af::_vuro_vared_windows_for(flagged(boxes.empty() ? 3 : boxes.rbegin()->first + 1), plate, options);
}

// Corners are inclusive, so 0 to 767 is 768 px wide. w and h are the size of the model input,
// which may differ from the size of the window on the plate.
cw::LetterboxCropWindow lb(int x0, int y0, int x1, int y1, int w, int h) { return {{x0, y0, x1, y1}, w, h}; }

// Each case plans a single position and compares the complete plan, so window, input size and
// number of entries are all checked.
TEST(VuroVaredWindows, WindowsCentredOnTheirBoxAndKeptOnThePlate) {
    struct Case {
        const char* what;
        af::PlateSize plate;  // height, width
        cw::CropWindow box;
        cw::LetterboxCropWindow window;
    };
    // The start is the box centre minus half of 768, with halves rounded to the even number. Box
    // 1000 to 1008 has its centre at 1004.5, so the start is 620.5 and becomes 620; box 1002 to
    // 1008 gives 621.5 and becomes 622. On the right edge the centre 1995 would start at 1611, but
    // the last start that fits is 2000 - 768 = 1232. The last plate is smaller than the window, so
    // the window shrinks to 500x400 while the input stays 768x768.
    const Case cases[] = {
        {"a half goes down to the even start", {1080, 2000}, {1000, 500, 1008, 509}, lb(620, 121, 1387, 888, 768, 768)},
        {"a half goes up to the even start", {1080, 2000}, {1002, 500, 1008, 509}, lb(622, 121, 1389, 888, 768, 768)},
        {"near the left and top edges", {1080, 2000}, {0, 3, 9, 12}, lb(0, 0, 767, 767, 768, 768)},
        {"near the right and bottom edges", {1080, 2000}, {1990, 1070, 1999, 1079}, lb(1232, 312, 1999, 1079, 768, 768)},
        {"a plate narrower and lower than the window", {400, 500}, {100, 100, 120, 120}, lb(0, 0, 499, 399, 768, 768)},
    };
    for (const Case& c : cases) {
        const auto plan = plan_with({{0, c.box}}, c.plate);
        ASSERT_TRUE(plan) << c.what;
        EXPECT_EQ(*plan, (af::VuroVaredCropPlan{{0, c.window}})) << c.what;
    }
}

TEST(VuroVaredWindows, WholePlateWithoutABoxPlan) {
    LogCapture capture;
    // Plate sizes are given as height, width, but windows and input as width, height: the plate
    // {1080, 2000} becomes a window ending at 1999, 1079. All three positions must carry the same
    // window.
    const auto expect_whole = [](const std::optional<af::VuroVaredCropPlan>& plan, const char* what) {
        ASSERT_TRUE(plan) << what;
        EXPECT_EQ(*plan, (af::VuroVaredCropPlan{{0, lb(0, 0, 1999, 1079, 2048, 1088)},
                                                {1, lb(0, 0, 1999, 1079, 2048, 1088)},
                                                {2, lb(0, 0, 1999, 1079, 2048, 1088)}}))
            << what;
    };
    {
        // The inner block limits the switch to this one call, so the two calls after it reach the
        // whole plate for their own reasons and not because cropping is off.
        ScopedEnv off("TESSALY_LAYER_CROP", "0");
        // The sink does nothing; its presence alone makes the plan line appear in the log. No
        // label is given here, so the line says "layer".
        expect_whole(af::_vuro_vared_windows_for(flagged(3), {1080, 2000}, {.status = [](const std::string&) {}}),
                     "crop off");
    }
    expect_whole(af::_vuro_vared_windows_for(flagged(3, false), {1080, 2000}), "no mask holds foreground");
    expect_whole(plan_with({}, {1080, 2000}), "an empty box plan");
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              (std::vector<std::string>{"Crop plan: layer: whole plate 2000x1080 of 2000x1080 -> input 2048x1088"}))
        << "only the call with a status sink says its plan";

    EXPECT_FALSE(af::_vuro_vared_windows_for(af::MaskSummary({}, {}), {1080, 2000})) << "no positions: no plan";

    ScopedEnv off("TESSALY_LAYER_CROP", "0");
    // Only the log line matters here, so the returned plan is dropped. The input is half as wide
    // as the plate, 2048 / 4096, and the line then ends with the factor x0.500, which the
    // 2000x1080 plate above did not show.
    af::_vuro_vared_windows_for(flagged(1), {2160, 4096}, {.status = [](const std::string&) {}, .label = "Hero"});
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info).back(),
              "Crop plan: Hero: whole plate 4096x2160 of 4096x2160 -> input 2048x1088 (x0.500)");
}

TEST(VuroVaredWindows, AnIsolatedJumpKeepsItsOwnSize) {
    // Boxes of 300 px, and 900 px on position 2 alone.
    BoxPlan boxes;
    // Inclusive corners again: 100 to 399 is 300 px. The box moves 10 px to the right per
    // position, so position 4 covers 140 to 439.
    for (af::Position i = 0; i < 5; ++i) boxes[i] = {100 + 10 * static_cast<int>(i), 100, 399 + 10 * static_cast<int>(i), 399};
    boxes[2] = {500, 100, 1399, 999};
    LogCapture capture;
    const auto plan = plan_with(boxes, {1080, 2000}, {.status = [](const std::string&) {}, .label = "Hero"});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 5u);
    for (const auto& [position, window] : *plan) {
        EXPECT_EQ(window.width, 768) << position;
        EXPECT_EQ(window.height, 768) << position;
        // The input is 768x768 on every position, but position 2 takes 900x900 px from the plate
        // and is scaled by 768 / 900, about 0.85.
        const int side = position == 2 ? 900 : 768;
        EXPECT_EQ(window.box.width(), side) << position;
        EXPECT_EQ(window.box.height(), side) << position;
    }
    // The window is as large as the box, so centring leaves it exactly on the box: centre 950
    // minus 450 is 500.
    EXPECT_EQ(plan->at(2).box, (cw::CropWindow{500, 100, 1399, 999}));
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              (std::vector<std::string>{
                  "Crop plan: Hero: crop 768x768 of 2000x1080 -> input 768x768; 1 frame(s) larger, reduced into it"}));

    // Two large frames in a row are growth: they size the layer.
    boxes[3] = {500, 100, 1399, 999};
    // With positions 2 and 3 both at 900 px the layer goes to 960, and the 300 px positions get
    // the 960 px window as well, so no frame is reduced.
    const auto grown = plan_with(boxes, {1080, 2000});
    ASSERT_TRUE(grown);
    for (const auto& [position, window] : *grown) {
        EXPECT_EQ(window.width, 960) << position;
        EXPECT_EQ(window.box.width(), 960) << position;
    }
}

TEST(VuroVaredWindows, SizedFromTheStoredPlanOfTheWholeLayer) {
    ScopedEnv overscan("TESSALY_SAM3_CROP_OVERSCAN", "0");
    tsy::promptbench::Layer layer{1, "Hero", "#ff0000"};
    // The object is 1000 x 432 px on frames 40..49, beyond this run's one frame.
    for (std::int64_t f = 40; f < 50; ++f) layer.crop_boxes[f] = {0.1, 0.1, 0.6, 0.5};
    const BoxPlan boxes{{0, {300, 300, 399, 399}}};
    // The index 45 belongs to the run's single position and lies within the stored frames 40 to
    // 49.
    const auto plan = plan_with(boxes, {1080, 2000}, {.layer = &layer, .indices = std::vector<std::int64_t>{45}});
    ASSERT_TRUE(plan);
    // The stored 1000x432 px lead to a 1024x768 window. This run's box has its centre at 350, so
    // both starts would be negative (350 - 512 and 350 - 384) and are moved to 0.
    EXPECT_EQ(*plan, (af::VuroVaredCropPlan{{0, lb(0, 0, 1023, 767, 1024, 768)}}))
        << "the stored plan's size, placed on this run's box";

    // The same box without the layer needs only the 768 px window, which shows that the 1024 above
    // came from the stored boxes.
    const auto own = plan_with(boxes, {1080, 2000});
    EXPECT_EQ(own->at(0), lb(0, 0, 767, 767, 768, 768)) << "without stored boxes the run's boxes size it";

    const auto whole = plan_with({}, {1080, 2000}, {.layer = &layer});
    EXPECT_EQ(whole->at(0), lb(0, 0, 1999, 1079, 2048, 1088)) << "the whole plate never consults the stored plan";
}

}  // namespace vuro_vared_windows_test
