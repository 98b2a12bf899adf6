// The single-frame rules: crop windows planned around prompts, detections kept by a
// rectangle, pins and the layer's mask, minus pins taking a detection out of an edited
// mask, and a phrase's instances rebuilt after an edit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/interactive/detection_rules.h"

namespace detection_rules_test {

using namespace tsy::maskserver;
using tsy::Json;
using tsy::testing::ScopedEnv;
using Window = std::array<int, 4>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A float plane of h x w holding `value` inside the rectangle (x, y, width, height).
cv::Mat plane(int h, int w, cv::Rect on = {}, float value = 1.0f) {
    // The default rectangle has zero area, so calling with only h and w yields an all-zero plane,
    // the tests' empty detection. The order is height then width here, while cv::Rect and cv::Size
    // put width first.
    cv::Mat m = cv::Mat::zeros(h, w, CV_32F);
    if (on.area() > 0) m(on).setTo(value);
    return m;
}

// Detections stacked along a first axis: N x H x W.
HostArray stack(const std::vector<cv::Mat>& planes) {
    // The first plane sets the height and width of the whole stack, so the list must hold at least
    // one plane and all of them must share its size.
    const int sizes[] = {static_cast<int>(planes.size()), planes[0].rows, planes[0].cols};
    cv::Mat s(3, sizes, CV_32F);
    // Each copy moves a whole plane as one block of floats. That needs CV_32F planes without gaps
    // between rows, which is what plane() builds.
    for (std::size_t i = 0; i < planes.size(); ++i)
        std::memcpy(s.ptr<float>(static_cast<int>(i)), planes[i].ptr<float>(), planes[i].total() * sizeof(float));
    return HostArray(s);
}

// The environment every planning case starts from: nothing set.
ScopedEnv clean_crop_env() {
    // The caller has to keep the returned object in a local for the whole test, since the
    // variables stay cleared only as long as it lives. Without it, a setting on the machine
    // running the tests could change the expected windows.
    return ScopedEnv{{CROP_ENV, std::nullopt},
                     {CROP_OVERSCAN_ENV, std::nullopt},
                     {CROP_ASPECT_ENV, std::nullopt},
                     {CROP_MAX_SHARE_ENV, std::nullopt}};
}

TEST(CropWindow, WorkedWindowsOnAFullHdPlate) {
    auto env = clean_crop_env();
    cv::Mat mask = cv::Mat::zeros(1080, 1920, CV_32F);
    // The set columns are 900 to 999 and the rows 500 to 559. The mask case still expects the
    // window of the rectangle 900, 500, 1000, 560, so a mask's extent ends one past its last set
    // pixel.
    mask(cv::Rect(900, 500, 100, 60)).setTo(1.0f);
    struct Case {
        const char* what;
        CropPlanOptions options;
        std::optional<Window> window;
    };
    // Margins default to a fifth of the extent on each side: 100 x 60 gains 20 and 12, giving 880,
    // 488, 1020, 572. With the pin at 1200 the extent is 300 x 60 and grows to 420 x 84, too flat,
    // so the height rises to 236 around the middle row 530: 412 to 648. Around row 115 the same
    // height would start at -3, so the window slides down to 0 to 236 and keeps its size.
    const Case cases[] = {
        {"rectangle", {.box = Rect4{900, 500, 1000, 560}}, Window{880, 488, 1020, 572}},
        {"context mask", {.mask = mask}, Window{880, 488, 1020, 572}},
        {"corners swapped", {.box = Rect4{1000, 560, 900, 500}}, Window{880, 488, 1020, 572}},
        {"fifth value ignored", {.box = Rect4{900, 500, 1000, 560, 7}}, Window{880, 488, 1020, 572}},
        {"three values are no rectangle", {.box = Rect4{900, 500, 1000}}, std::nullopt},
        {"a pin widens, the aspect limit raises the height",
         {.box = Rect4{900, 500, 1000, 560}, .points = Pins{{1200, 540}}}, Window{840, 412, 1260, 648}},
        {"top pushed to 0", {.box = Rect4{100, 100, 400, 130}}, Window{40, 0, 460, 236}},
        {"pushed left to the plate's edge", {.box = Rect4{1800, 500, 1900, 560}}, Window{1780, 488, 1920, 572}},
        {"half the plate or more", {.box = Rect4{0, 0, 1000, 800}}, std::nullopt},
        {"narrower than 32", {.box = Rect4{500, 500, 500, 500}}, std::nullopt},
        {"pins alone", {.points = Pins{{100, 100}, {900, 700}}}, std::nullopt},
        {"mask with nothing above one half", {.mask = plane(1080, 1920, {10, 10, 50, 50}, 0.5f)}, std::nullopt},
        {"overscan as text", {.box = Rect4{900, 500, 1000, 560}, .overscan = Json("0.3")}, Window{870, 482, 1030, 578}},
        {"overscan text that is no number", {.box = Rect4{900, 500, 1000, 560}, .overscan = Json("wide")}, std::nullopt},
        {"overscan not a number", {.box = Rect4{900, 500, 1000, 560}, .overscan = Json(kNaN)}, std::nullopt},
        {"overscan infinite", {.box = Rect4{900, 500, 1000, 560}, .overscan = Json("-inf")}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(_plan_crop_window(1920, 1080, c.options), c.window) << c.what;
}

TEST(CropWindow, SettingsReadAtEveryCall) {
    auto env = clean_crop_env();
    // With margins this extent is 420 x 42, and with overscan 0 it is 300 x 30, two rows short of
    // the 32 pixel minimum. The next one is 40 rows high and passes that minimum without margins.
    const CropPlanOptions thin{.box = Rect4{100, 100, 400, 130}};
    const CropPlanOptions taller{.box = Rect4{100, 100, 400, 140}};
    // The plate has 1920 x 1080 = 2,073,600 pixels, and 1296 x 800 = 1,036,800 is exactly half of
    // it. One row less makes 1,035,504. Overscan 0 keeps margins from moving either area off the
    // limit.
    const CropPlanOptions exact{.box = Rect4{0, 0, 1296, 800}, .overscan = Json(0)};
    const CropPlanOptions one_less{.box = Rect4{0, 0, 1296, 799}, .overscan = Json(0)};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        const CropPlanOptions* options;
        std::optional<Window> window;
    };
    // A window is refused when its area reaches the share, so equality already refuses. Unreadable
    // settings differ in effect: text that is no number in the aspect setting gives no window at
    // all, while in the share setting it falls back to one half. A share of "nan" does parse as a
    // number and refuses.
    const Case cases[] = {
        {"switch off", {{CROP_ENV, "0"}}, &thin, std::nullopt},
        {"aspect limit off keeps the extent's shape", {{CROP_ASPECT_ENV, "0"}}, &thin, Window{40, 94, 460, 136}},
        {"aspect that is no number", {{CROP_ASPECT_ENV, "wide"}}, &thin, std::nullopt},
        {"aspect not a number", {{CROP_ASPECT_ENV, "nan"}}, &thin, std::nullopt},
        {"overscan from the environment", {{CROP_OVERSCAN_ENV, "0"}, {CROP_ASPECT_ENV, "0"}}, &thin, std::nullopt},
        {"overscan from the environment, tall enough", {{CROP_OVERSCAN_ENV, "0"}, {CROP_ASPECT_ENV, "0"}}, &taller,
         Window{100, 100, 400, 140}},
        {"exactly half the plate is refused", {{CROP_ASPECT_ENV, "0"}}, &exact, std::nullopt},
        {"one row less is taken", {{CROP_ASPECT_ENV, "0"}}, &one_less, Window{0, 0, 1296, 799}},
        {"share that is no number counts as one half", {{CROP_ASPECT_ENV, "0"}, {CROP_MAX_SHARE_ENV, "x"}}, &exact,
         std::nullopt},
        {"share 1 refuses only the whole plate", {{CROP_ASPECT_ENV, "0"}, {CROP_MAX_SHARE_ENV, "1"}}, &exact,
         Window{0, 0, 1296, 800}},
        {"share 0 refuses every window", {{CROP_MAX_SHARE_ENV, "0"}}, &thin, std::nullopt},
        {"share not a number", {{CROP_MAX_SHARE_ENV, "nan"}}, &thin, std::nullopt},
    };
    for (const Case& c : cases) {
        // The scope lives for one pass of the loop, so a case's settings are undone before the
        // next case. If they leaked, the "0" of the first case would keep cropping off and every
        // later window would be missing.
        ScopedEnv scoped;
        for (const auto& [name, value] : c.env) scoped.set(name, value);
        EXPECT_EQ(_plan_crop_window(1920, 1080, *c.options), c.window) << c.what;
    }
}

TEST(CropWindow, HalvesGoToTheEvenPixelAndBadPinsAreRefused) {
    auto env = clean_crop_env();
    // With the aspect limit off and overscan 0, rounding is the only thing left that can move an
    // edge. 100.5 goes down to 100 and 101.5 goes up to 102, where rounding halves up would give
    // 101 for the first.
    ScopedEnv aspect(CROP_ASPECT_ENV, "0");
    const Json none(0);
    // The expected window stands in its own parentheses because the macro would otherwise split
    // its arguments at the commas inside the braces.
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.box = Rect4{100.5, 100, 200, 200}, .overscan = none}),
              (Window{100, 100, 200, 200}));
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.box = Rect4{101.5, 100, 200, 200}, .overscan = none}),
              (Window{102, 100, 200, 200}));
    // 31 x 500 = 15,500 pixels is under half of the 31 x 1080 = 33,480 pixel plate, so the share
    // limit does not explain this refusal. The width of 31, one below the minimum of 32, does.
    EXPECT_EQ(_plan_crop_window(31, 1080, {.box = Rect4{0, 0, 31, 500}, .overscan = none}), std::nullopt);
    // A prompt coordinate that is not finite raises an error, whether it comes from a pin or from
    // the rectangle. A setting such as an overscan that is not a number only leads to no window.
    EXPECT_THROW(_plan_crop_window(1920, 1080, {.box = Rect4{0, 0, 100, 100}, .points = Pins{{kNaN, 3}}}),
                 tsy::ValueError);
    EXPECT_THROW(_plan_crop_window(1920, 1080, {.box = Rect4{0, 0, 100, 100}, .points = Pins{{3, kInf}}}),
                 tsy::ValueError);
    EXPECT_THROW(_plan_crop_window(1920, 1080, {.box = Rect4{0, 0, kInf, 100}}), tsy::ValueError);
}

// ---------------------------------------------------------------------------------------

TEST(DetectionsInsideRoi, HalfTheDetectionInsideIsKept) {
    const std::vector<HostArray> masks = {
        HostArray(plane(20, 120, {0, 0, 100, 1})),         // 0: 100 px along row 0
        HostArray(plane(20, 120)),                         // 1: empty
        HostArray(plane(20, 120, {119, 19, 1, 1})),        // 2: one pixel at the far corner
        HostArray(plane(20, 120, {0, 0, 120, 20}, 0.4f)),  // 3: 0.4 everywhere is on here
    };
    // The numbers are out of order on purpose: the answer must follow the order of the candidates
    // passed in, not the order of the masks.
    const std::vector<int> all = {3, 0, 1, 2};
    struct Case {
        const char* what;
        std::optional<Rect4> box;
        std::vector<int> kept;
    };
    // Both corners belong to the region, so 0 to 49 spans 50 columns and holds exactly half of
    // detection 0, which is enough. Corners are rounded with halves to the even number: 48.5 gives
    // 49 columns, 49.5 gives 51. Detection 3 stays out of these because 50 columns by 20 rows is
    // 1,000 of its 2,400 pixels. The empty detection survives only when there is no usable
    // rectangle, since nothing is measured then.
    const Case cases[] = {
        {"no rectangle", std::nullopt, all},
        {"empty rectangle", Rect4{}, all},
        {"three members", Rect4{0, 0, 4}, all},
        {"50 of 100 inside", Rect4{0, 0, 49, 19}, {0}},
        {"49 of 100 inside", Rect4{0, 0, 48, 19}, {}},
        {"swapped corners", Rect4{49, 19, 0, 0}, {0}},
        {"48.5 is taken as 48", Rect4{0, 0, 48.5, 19}, {}},
        {"49.5 is taken as 50", Rect4{0, 0, 49.5, 19}, {0}},
        {"the far corner pixel is in the region", Rect4{119, 19, 119, 19}, {2}},
        {"past the mask's edges", Rect4{-50, -50, 500, 500}, {3, 0, 2}},
        {"wholly outside", Rect4{130, 30, 140, 40}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(_detections_inside_roi(masks, all, c.box), c.kept) << c.what;
    EXPECT_TRUE(_detections_inside_roi(masks, {}, Rect4{0, 0, 5, 5}).empty());
    // A candidate number past the end of the masks is an error and is not skipped.
    EXPECT_THROW(_detections_inside_roi(masks, {7}, Rect4{0, 0, 5, 5}), tsy::IndexError);
}

TEST(PositivesOutsideRoi, OnlyPlusPinsPastAnEdgeCount) {
    const Rect4 box{10, 10, 20, 20};
    struct Case {
        const char* what;
        std::optional<Rect4> box;
        Pins points;
        std::vector<double> labels;
        bool outside;
    };
    // The edges belong to the rectangle and the pin is compared unrounded: 20 is inside and 20.01
    // is outside, although both would round to the same pixel. Pins and labels are matched up to
    // the end of the shorter list.
    const Case cases[] = {
        {"no rectangle", std::nullopt, {{0, 0}}, {1}, false},
        {"minus pins outside", box, {{0, 0}, {15, 15}}, {0, 1}, false},
        {"plus pin on an edge", box, {{20, 10}}, {1}, false},
        {"plus pin a hundredth past", box, {{20.01, 15}}, {1.0}, true},
        {"pin without a y is passed over", box, {{50}, {15, 15}}, {1, 1}, false},
        {"pins past the labels are ignored", box, {{15, 15}, {0, 0}}, {1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(_positives_outside_roi(c.box, c.points, c.labels), c.outside) << c.what;
    EXPECT_FALSE(_positives_outside_roi(box, std::nullopt, std::nullopt));
}

TEST(PickTheLayersObject, TheLayersOwnDetectionsOrANotice) {
    cv::Mat ref = cv::Mat::zeros(10, 10, CV_8U);
    ref(cv::Rect(0, 0, 4, 4)).setTo(255);
    // The value 127 is the highest that still counts as unset in the layer's mask, so this
    // reference is treated as if there were none.
    cv::Mat faint = cv::Mat::zeros(10, 10, CV_8U);
    faint(cv::Rect(0, 0, 4, 4)).setTo(127);
    // A layer of two objects apart: a 4x4 one top left and a 3x3 one bottom right.
    cv::Mat pair = ref.clone();
    pair(cv::Rect(7, 7, 3, 3)).setTo(255);
    const HostArray a(plane(10, 10, {0, 0, 4, 4}));
    const HostArray b(plane(10, 10, {0, 0, 4, 4}));
    const HostArray far(plane(10, 10, {6, 6, 4, 4}));
    // At 0.4 this detection covers the whole grid yet must count as empty here.
    // _detections_inside_roi differs: it takes 0.4 as set.
    const HostArray dim(plane(10, 10, {0, 0, 10, 10}, 0.4f));
    const HostArray small(plane(5, 5, {0, 0, 4, 4}));
    const HostArray corner(plane(10, 10, {7, 7, 3, 3}));
    const HostArray stranger(plane(10, 10, {4, 0, 3, 3}));
    const HostArray half_out(plane(10, 10, {7, 3, 3, 7}));     // 9 of its 21 pixels inside the layer
    const HostArray half_in(plane(10, 10, {7, 6, 3, 4}));      // 9 of its 12 pixels inside the layer
    const HostArray over_both(plane(10, 10, {0, 0, 10, 10}));  // the layer and much more
    using Answer = std::pair<std::vector<int>, std::optional<std::string>>;
    struct Case {
        const char* what;
        std::vector<HostArray> masks;
        std::optional<cv::Mat> reference;
        Answer answer;
    };
    // The best match is not the one with the largest raw overlap: over_both and a both cover all
    // 16 pixels of ref, but over_both spreads over 100, so a wins. Further detections join only if
    // they lie mostly in the layer and bring pixels not yet covered: half_in has 9 of 12 inside
    // and joins, half_out has 9 of 21 and does not, and b repeats a. The answer is in list order,
    // so {corner, a} gives 0, 1 although a matches better.
    const Case cases[] = {
        {"no detection", {}, ref, {{}, std::nullopt}},
        {"lone detection, no reference", {far}, std::nullopt, {{0}, std::nullopt}},
        {"lone detection, reference at most 127", {far}, faint, {{0}, std::nullopt}},
        {"several, no usable reference", {a, far, b}, std::nullopt, {{}, detail::CORRECTION_AMBIGUOUS_NOTICE}},
        {"equal overlaps: the smaller number, its repeat adds nothing", {far, a, b}, ref, {{1}, std::nullopt}},
        {"no overlap", {far, dim}, ref, {{}, detail::CORRECTION_NO_OVERLAP_NOTICE}},
        {"sizes differ", {small}, ref, {{}, detail::CORRECTION_NO_OVERLAP_NOTICE}},
        {"a boolean detection is taken as it is", {HostArray::of_bool(plane(10, 10, {0, 0, 2, 2}))}, ref,
         {{0}, std::nullopt}},
        {"a layer of two keeps both, in list order", {corner, a}, pair, {{0, 1}, std::nullopt}},
        {"a layer of two keeps both beside a stranger", {stranger, a, corner}, pair, {{1, 2}, std::nullopt}},
        {"one mostly outside the layer is not added", {a, half_out}, pair, {{0}, std::nullopt}},
        {"one mostly inside the layer is added", {a, half_in}, pair, {{0, 1}, std::nullopt}},
        {"one over the layer and beyond adds nothing to the best", {over_both, a}, ref, {{1}, std::nullopt}},
        {"a layer of one adds no neighbour", {a, corner}, ref, {{0}, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(_pick_the_layers_object(c.masks, c.reference), c.answer) << c.what;
}

// ---------------------------------------------------------------------------------------

TEST(MaskContainsPoint, OnePixelRoundedAndClamped) {
    cv::Mat m = plane(6, 20);
    m.at<float>(3, 10) = 1.0f;
    m.at<float>(3, 12) = 0.5001f;
    m.at<float>(3, 0) = 1.0f;
    m.at<float>(3, 19) = 1.0f;
    // Column 11 lies between the two halves tested and does not count as set. Rounding 10.5 up or
    // 11.5 down would land on it and turn either expected answer to false.
    m.at<float>(3, 11) = 0.5f;
    struct Case {
        Pin pin;
        bool on;
    };
    const Case cases[] = {
        {{10.5, 3}, true},   // column 10
        {{11.5, 3}, true},   // column 12, 0.5001
        {{11, 3}, false},    // exactly 0.5 does not count
        {{-40, 3}, true},    // column 0
        {{60, 3}, true},     // column 19
        {{10, 2}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(_mask_contains_point(HostArray(m), c.pin), c.on) << c.pin[0];
    // An empty mask answers false before any clamping, as it has no nearest pixel to move the pin
    // to.
    EXPECT_FALSE(_mask_contains_point(HostArray(cv::Mat()), {1, 1}));
    EXPECT_THROW(_mask_contains_point(HostArray(m), {kNaN, 3}), tsy::ValueError);
}

TEST(GroundingMasks, PinsRectangleAndNotices) {
    // Five detections on a 20 x 40 grid: 0 and 1 overlap at column 5; 2, 3 and 4 lie apart.
    const std::vector<cv::Mat> planes = {
        plane(20, 40, {0, 0, 10, 10}),   // 0
        plane(20, 40, {4, 0, 4, 4}),     // 1, inside 0's area
        plane(20, 40, {20, 0, 5, 5}),    // 2
        plane(20, 40, {30, 0, 5, 5}),    // 3
        plane(20, 40, {20, 10, 5, 5}),   // 4
    };
    const HostArray masks = stack(planes);
    const std::vector<float> scores = {0.7f, 0.9f, 0.5f, 0.6f, 0.8f};
    const Rect4 right{18, 0, 40, 20};  // 2, 3 and 4 inside
    const Rect4 nowhere{0, 15, 2, 19};
    struct Case {
        const char* what;
        std::optional<std::vector<float>> scores;
        Pins points;
        std::vector<double> labels;
        double threshold;
        std::optional<Rect4> box;
        std::vector<int> chosen;
        std::optional<std::string> notice;
    };
    // A plus pin picks one detection, the best scored under it, while a minus pin drops every
    // detection under it: the pin at 5, 2 removes both 0 and 1. Once a plus pin counts, minus pins
    // no longer remove anything. The notice counts candidates before minus pins act: five pass the
    // threshold, the rectangle drops 0 and 1, hence "2 of 5", and only then does the pin at 31, 1
    // take out 3, leaving 2 and 4.
    const Case cases[] = {
        {"plus pin on two: the better score", scores, {{5, 2}}, {1}, 0.5, std::nullopt, {1}, std::nullopt},
        {"equal scores: the smaller number", std::vector<float>{0.9f, 0.9f, 0.5f, 0.5f, 0.5f}, {{5, 2}}, {1}, 0.5,
         std::nullopt, {0}, std::nullopt},
        {"two pins on one detection", scores, {{21, 1}, {22, 2}}, {1, 1}, 0.5, std::nullopt, {2}, std::nullopt},
        {"two detections in pin order", scores, {{31, 1}, {21, 1}}, {1, 1}, 0.5, std::nullopt, {3, 2}, std::nullopt},
        {"under the threshold even under a pin", scores, {{21, 1}}, {1}, 0.55, std::nullopt, {}, std::nullopt},
        {"score equal to the threshold counts", scores, {{21, 1}}, {1}, 0.5, std::nullopt, {2}, std::nullopt},
        {"plus and minus on one: still chosen", scores, {{21, 1}, {22, 2}}, {1, 0}, 0.5, std::nullopt, {2},
         std::nullopt},
        {"plus pin on nothing", scores, {{15, 15}}, {1}, 0.5, std::nullopt, {}, std::nullopt},
        {"plus pin, rectangle prefers inside", scores, {{5, 2}}, {1}, 0.5, Rect4{0, 0, 10, 10}, {1}, std::nullopt},
        {"plus pin, none inside: best anyway", scores, {{5, 2}}, {1}, 0.5, right, {1}, std::nullopt},
        {"only minus pins", scores, {{21, 1}}, {0}, 0.5, std::nullopt, {0, 1, 3, 4}, std::nullopt},
        {"no pins, no rectangle", scores, {}, {}, 0.5, std::nullopt, {0, 1, 2, 3, 4}, std::nullopt},
        {"rectangle drops 2 of 5", scores, {{31, 1}}, {0}, 0.5, right, {2, 4}, _rejected_notice(2, 5)},
        {"rectangle keeps none", scores, {}, {}, 0.5, nowhere, {}, detail::NO_MATCH_NOTICE},
        {"no candidate at all: no notice", scores, {}, {}, 0.95, nowhere, {}, std::nullopt},
        {"a three-member box is none", scores, {}, {}, 0.5, Rect4{18, 0, 40}, {0, 1, 2, 3, 4}, std::nullopt},
        {"labels 2 and -1 are neither", scores, {{5, 2}, {21, 1}}, {2, -1}, 0.5, std::nullopt, {0, 1, 2, 3, 4},
         std::nullopt},
        {"label 1.0 is plus", scores, {{21, 1}}, {1.0}, 0.5, std::nullopt, {2}, std::nullopt},
        {"a fourth pin without a label is ignored", scores, {{5, 2}, {21, 1}, {31, 1}, {22, 11}}, {0, 0, 0}, 0.5,
         std::nullopt, {4}, std::nullopt},
        {"no scores: every detection 1.0", std::nullopt, {{5, 2}}, {1}, 0.99, std::nullopt, {0}, std::nullopt},
        {"three scores for five", std::vector<float>{0.1f, 0.1f, 0.1f}, {}, {}, 0.5, std::nullopt, {3, 4},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GroundingChoice got = _select_grounding_masks_for_points(masks, c.scores, c.points, c.labels,
                                                                        c.threshold, c.box);
        EXPECT_EQ(got.chosen, c.chosen);
        EXPECT_EQ(got.notice, c.notice);
        // The mask is present even when nothing is chosen, and is then all zero. It is absent only
        // when there were no detections to begin with, as the next test shows.
        ASSERT_TRUE(got.mask.has_value());
        cv::Mat expected = cv::Mat::zeros(20, 40, CV_32F);
        // The returned mask is the pixelwise maximum of the chosen planes, so the order of the
        // choice does not affect it.
        for (int i : c.chosen) cv::max(expected, planes[static_cast<std::size_t>(i)], expected);
        EXPECT_EQ(cv::countNonZero(*got.mask != expected), 0);
    }
    EXPECT_EQ(_rejected_notice(1, 1), "1 of 1 matches dropped: they lie mostly outside the rectangle. Widen it, or put "
                                      "a pin on the one you want.");
    EXPECT_EQ(detail::NO_MATCH_NOTICE, "Nothing matched inside the rectangle. Widen it, lower the threshold, or add a pin.");
    // Surplus scores are handed back untrimmed, while a list that is too short is filled up with
    // 1.0. A detection without a score therefore passes a threshold of 0.5.
    const auto seven = _select_grounding_masks_for_points(masks, std::vector<float>(7, 0.3f), {}, {}, 0.5);
    EXPECT_EQ(seven.scores.size(), 7u);
    const auto padded = _select_grounding_masks_for_points(masks, std::vector<float>{0.2f}, {}, {}, 0.5);
    EXPECT_EQ(padded.scores, (std::vector<float>{0.2f, 1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(GroundingMasks, NoDetectionOnePlaneAndBadPins) {
    // A stack with zero planes still carries a height and width. The plus pin and rectangle passed
    // with it must lead neither to an error nor to a notice.
    const int none_sizes[] = {0, 4, 4};
    const auto empty = _select_grounding_masks_for_points(HostArray(cv::Mat(3, none_sizes, CV_32F)), std::nullopt,
                                                          {{1, 1}}, {1}, 0.5, Rect4{0, 0, 3, 3});
    EXPECT_FALSE(empty.mask.has_value());
    EXPECT_TRUE(empty.chosen.empty());
    EXPECT_TRUE(empty.scores.empty());
    EXPECT_FALSE(empty.notice.has_value());
    // A two-dimensional array is accepted as a stack of one, so the plane becomes detection 0.
    const auto one = _select_grounding_masks_for_points(HostArray(plane(4, 4, {0, 0, 2, 2})), std::nullopt, {{1, 1}},
                                                        {1}, 0.5);
    EXPECT_EQ(one.chosen, std::vector<int>{0});
    EXPECT_THROW(_select_grounding_masks_for_points(HostArray(plane(4, 4, {0, 0, 2, 2})), std::nullopt,
                                                    {{kInf, 1}}, {1}, 0.5),
                 tsy::ValueError);
}

// ---------------------------------------------------------------------------------------

cv::Mat union_of(const std::vector<Instance>& instances, cv::Size size) {
    cv::Mat u = cv::Mat::zeros(size, CV_8U);
    // The comparison yields 0 or 255 per pixel, and the division below brings the union to 0 and
    // 1, the form the edited masks in these tests have.
    for (const auto& i : instances) cv::bitwise_or(u, i.mask > 0.5, u);
    return u / 255;
}

TEST(MinusTakesADetection, TheSmallestDetectionUnderThePinLeaves) {
    // A (10 x 10) inside B (20 x 20), the mask their union; C tiles the rest of a row.
    const Instance a{0, 0.9, plane(30, 40, {0, 0, 10, 10})};
    const Instance b{1, 0.8, plane(30, 40, {0, 0, 20, 20})};
    const Instance c{2, 0.7, plane(30, 40, {20, 0, 20, 20})};
    // This covers 100 pixels like a, and columns 5 to 9 belong to both. It serves the tie on size
    // and the case where a loses only part of its area.
    const Instance b_same_size{3, 0.6, plane(30, 40, {5, 0, 10, 10})};
    // The size is written as width, height, so {40, 30} matches planes built with plane(30, 40).
    cv::Mat ab = union_of({a, b}, {40, 30});
    cv::Mat abc = union_of({a, b, c}, {40, 30});
    struct Case {
        const char* what;
        cv::Mat edited;
        std::vector<Instance> instances;
        Pins points;
        std::vector<double> labels;
        std::vector<bool> applied;
        std::vector<bool> flags;
        int pixels_left;
    };
    // Only pixels that no other detection covers are removed. For two pins on two of three, the
    // mask starts at 800: the first pin takes c and its 400 pixels, the second takes a, which
    // loses just columns 0 to 4, 50 pixels, leaving 350. A detection is taken only if another one
    // remains in the mask, so one pin cannot empty the layer. The pin at -5, 3.5 moves to column
    // 0, row 4. 1e19 exceeds even a 64-bit integer, so it must be limited before it is converted.
    const Case cases[] = {
        {"a lone detection", ab, {b}, {{5, 5}}, {0}, {false}, {false}, 400},
        {"a plus pin is never applied here", ab, {a, b}, {{5, 5}}, {1}, {false}, {false}, 400},
        {"an applied pin is left alone", ab, {a, b}, {{5, 5}}, {0}, {true}, {true}, 400},
        {"the pin off the mask", ab, {a, b}, {{30, 25}}, {0}, {false}, {false}, 400},
        // A is taken, but B covers all of A: nothing of A is its own, so the mask keeps it.
        {"the smaller detection is taken", ab, {a, b}, {{5, 5}}, {0}, {false}, {true}, 400},
        {"the target shares nothing: its own pixels go", abc, {b, c}, {{25, 5}}, {0}, {false}, {true}, 400},
        {"others outside the mask: unapplied", union_of({b}, {40, 30}), {b, c}, {{5, 5}}, {0}, {false}, {false},
         400},
        {"two pins on two of three", abc, {a, c, b_same_size}, {{25, 5}, {2, 2}}, {0, 0}, {false, false},
         {true, true}, 400 + 400 - 400 - 50},
        {"equal sizes: the lower number", union_of({a, b_same_size}, {40, 30}), {a, b_same_size}, {{7, 5}}, {0},
         {false}, {true}, 150 - 50},
        {"a pin outside the grid moves to the edge", abc, {b, c}, {{-5, 3.5}}, {0}, {false}, {true}, 400},
        {"a pin beyond every integer stands on the far edge", abc, {a, c}, {{1e19, 5}}, {0}, {false}, {true}, 400},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto [mask, flags] = _minus_takes_a_detection(k.edited, k.applied, k.instances, k.points, k.labels);
        EXPECT_EQ(flags, k.flags);
        EXPECT_EQ(cv::countNonZero(mask), k.pixels_left);
    }
    // Each pin needs its own applied flag, and a missing one raises IndexError. A pin with three
    // members or a coordinate that is not a number raises ValueError.
    EXPECT_THROW(_minus_takes_a_detection(ab, {}, std::vector<Instance>{a, b}, {{5, 5}}, {0}), tsy::IndexError);
    EXPECT_THROW(_minus_takes_a_detection(ab, {false}, std::vector<Instance>{a, b}, {{5, 5, 1}}, {0}),
                 tsy::ValueError);
    EXPECT_THROW(_minus_takes_a_detection(ab, {false}, std::vector<Instance>{a, b}, {{kNaN, 5}}, {0}),
                 tsy::ValueError);
}

TEST(AppliedMinusTakesItsDetection, TheRestOfTheObjectUnderThePinLeaves) {
    // Two people found by a phrase; the minus pin's decode took one's coat (rows 5-19) and
    // left its head (rows 0-4). A third detection overlaps the first one's head.
    const Instance one{0, 0.9, plane(20, 40, {0, 0, 10, 20})};
    const Instance two{1, 0.8, plane(20, 40, {20, 0, 10, 20})};
    const Instance hat{2, 0.7, plane(20, 40, {0, 0, 4, 3})};
    const cv::Mat start = union_of({one, two}, {40, 20});
    cv::Mat coat_taken = start.clone();
    // One person has 10 x 20 = 200 pixels and the coat 150 of them, so the edited mask holds 400 -
    // 150 = 250. The pin at 5, 10 now stands on a cleared pixel, so its detection has to be found
    // without looking at the edited mask there.
    coat_taken(cv::Rect(0, 5, 10, 15)).setTo(0);
    struct Case {
        const char* what;
        std::vector<Instance> instances;
        Pins points;
        std::vector<double> labels;
        std::vector<bool> applied;
        int pixels_left;
    };
    // Removing the remaining head takes 50 pixels: 250 becomes 200. With hat present, its 4 x 3 =
    // 12 pixels stay and 212 are left. Unlike _minus_takes_a_detection, a lone detection may go,
    // and a pin off the grid is not moved to the edge: at column 0, the pin at -1e19 would have
    // hit the first person and left 200.
    const Case cases[] = {
        {"the head goes with the coat", {one, two}, {{5, 10}}, {0}, {true}, 200},
        {"a lone detection goes whole too", {one}, {{5, 10}}, {0}, {true}, 200},
        {"what another detection keeps stays", {one, two, hat}, {{5, 10}}, {0}, {true}, 200 + 12},
        {"a pin the edit did not apply", {one, two}, {{5, 10}}, {0}, {false}, 250},
        {"a plus pin", {one, two}, {{5, 10}}, {1}, {true}, 250},
        {"a pin on no detection", {one, two}, {{15, 10}}, {0}, {true}, 250},
        {"a pin beyond every integer names no pixel", {one, two}, {{-1e19, 10}}, {0}, {true}, 250},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const cv::Mat mask = _applied_minus_takes_its_detection(coat_taken, start, k.applied, k.instances, k.points, k.labels);
        EXPECT_EQ(cv::countNonZero(mask), k.pixels_left);
        // With bytes of 0 and 1, ~1 is 254 and ~0 is 255, so the result is nonzero exactly where
        // the returned mask has a pixel that the edited one lacks.
        EXPECT_EQ(cv::countNonZero(mask & ~coat_taken), 0) << "nothing is added";
    }
    // A missing flag raises ValueError here, where _minus_takes_a_detection raises IndexError for
    // the same input.
    EXPECT_THROW(_applied_minus_takes_its_detection(coat_taken, start, {}, {one}, {{5, 10}}, {0}), tsy::ValueError);
    EXPECT_THROW(_applied_minus_takes_its_detection(coat_taken, start, {true}, {one}, {{5, 10, 1}}, {0}),
                 tsy::ValueError);
}

TEST(InstancesAfterEdit, CrumbsDroppedAndAddedRegionsAssigned) {
    const cv::Size size(50, 50);
    // 1,000 pixels: 20 rows of 50.
    const Instance big{0, 0.9, plane(50, 50, {0, 0, 50, 20})};
    // Leaves the given number of pixels in the first row, at most the grid's 50 columns, all
    // inside the detection of 1,000.
    auto keep_rows = [&](int rows_left_px) {
        cv::Mat e = cv::Mat::zeros(50, 50, CV_8U);
        e(cv::Rect(0, 0, rows_left_px, 1)).setTo(1);
        return e;
    };
    {
        // The limit for a crumb is 2 percent of the detection's former size: 20 of 1,000 is kept
        // and 19 is dropped. Dropped pixels leave the returned mask too, so that it stays the
        // union of the instances.
        auto [instances, edited] = _instances_after_edit(std::vector<Instance>{big}, keep_rows(20));
        ASSERT_EQ(instances.size(), 1u) << "20 of 1,000 pixels is not a crumb";
        EXPECT_EQ(cv::countNonZero(instances[0].mask), 20);
        std::tie(instances, edited) = _instances_after_edit(std::vector<Instance>{big}, keep_rows(19));
        EXPECT_TRUE(instances.empty()) << "19 of 1,000 pixels is";
        EXPECT_EQ(cv::countNonZero(edited), 0) << "the crumbs leave the edited mask";
    }
    // Detections 0, 2 and 3; 3 is taken away whole, and two regions are added: one touching
    // detection 0 at a corner, one touching nothing.
    const Instance d0{0, 0.9, plane(50, 50, {0, 0, 10, 10})};
    const Instance d2{2, 0.8, plane(50, 50, {20, 0, 10, 10})};
    const Instance d3{3, 0.7, plane(50, 50, {40, 40, 10, 10})};
    cv::Mat edited = cv::Mat::zeros(50, 50, CV_8U);
    edited(cv::Rect(0, 0, 10, 10)).setTo(1);
    edited(cv::Rect(20, 0, 10, 10)).setTo(1);
    edited(cv::Rect(10, 10, 3, 3)).setTo(1);  // diagonal neighbour of d0's corner
    edited(cv::Rect(30, 30, 4, 4)).setTo(1);  // alone
    // d3 has no pixel left in the edited mask and disappears. The 3 x 3 region meets d0 only
    // diagonally, from 10, 10 to 9, 9, and still joins it. The lone 4 x 4 region becomes a new
    // instance numbered one above the highest kept index, 2 + 1 = 3, with score 1.0 and not the
    // 0.7 that d3 had.
    auto [instances, out] = _instances_after_edit(std::vector<Instance>{d0, d2, d3}, edited);
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_EQ(instances[0].index, 0);
    EXPECT_EQ(cv::countNonZero(instances[0].mask), 100 + 9) << "a corner touch joins the region";
    EXPECT_EQ(instances[1].index, 2);
    EXPECT_EQ(instances[2].index, 3) << "the dropped detection's index comes again above the kept ones";
    EXPECT_EQ(instances[2].score, 1.0);
    // The instances together must cover exactly the returned mask, with no pixel lost or left
    // without an owner.
    EXPECT_EQ(cv::countNonZero(union_of(instances, size) != out), 0);
    for (const auto& i : instances) {
        EXPECT_EQ(i.mask.type(), CV_32F);
        EXPECT_EQ(cv::countNonZero((i.mask != 0) & (i.mask != 1)), 0);
    }
    // A region touching two detections with equal counts in its ring joins the first.
    const Instance left{5, 0.5, plane(20, 30, {0, 0, 10, 20})};
    const Instance right{6, 0.5, plane(20, 30, {11, 0, 10, 20})};
    cv::Mat between = cv::Mat::zeros(20, 30, CV_8U);
    // The added part is column 10, 20 pixels high, with 20 pixels of left on one side and 20 of
    // right on the other. The tie goes to the first in the list, which grows from 200 to 220.
    between(cv::Rect(0, 0, 21, 20)).setTo(1);
    auto [tied, tied_out] = _instances_after_edit(std::vector<Instance>{left, right}, between);
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_EQ(cv::countNonZero(tied[0].mask), 220);
}

TEST(InstancesAfterEdit, WithoutDetectionsEveryRegionIsAnInstance) {
    cv::Mat edited = cv::Mat::zeros(20, 20, CV_32F);
    edited(cv::Rect(0, 0, 3, 3)).setTo(1.0f);
    // A region at 0.2 is as much an instance as the one at 1.0: the edited mask is not cut at one
    // half here.
    edited(cv::Rect(10, 10, 3, 3)).setTo(0.2f);
    auto [instances, out] = _instances_after_edit(std::nullopt, edited);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0].index, 0);
    EXPECT_EQ(instances[1].index, 1);
    EXPECT_EQ(instances[1].score, 1.0);
    auto [none, empty] = _instances_after_edit(std::vector<Instance>{}, cv::Mat::zeros(20, 20, CV_32F));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(cv::countNonZero(empty), 0);
    // An instance whose mask is 5 x 5 cannot be matched with a 20 x 20 edit, and the mismatch
    // raises an error instead of being scaled or skipped.
    EXPECT_THROW(_instances_after_edit(std::vector<Instance>{{0, 1.0, plane(5, 5)}}, edited), tsy::ValueError);
}

}  // namespace detection_rules_test
