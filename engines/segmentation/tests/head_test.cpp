// The interactive head on drawn frames, and the module's helpers around it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/tests/fixtures.h"

namespace tsy::sam3_interactive_head {
namespace head_test {

using namespace tsy::segmentation::testing;
namespace seg = tsy::segmentation;

const cv::Size FRAME(320, 240);
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The tests of this suite share one model, processor and head, so a head left armed or with
// features not taken would carry over into the next test.
class Head : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new EngineFixture();
        model = new std::shared_ptr<seg::CpuImageModel>(fixture->build());
        processor = new seg::Sam3Processor(*model);
        head = new std::shared_ptr<InteractiveHead>(InteractiveHead::attach(**model, fixture->checkpoint));
    }
    static void TearDownTestSuite() {
        // Freed in the reverse order of creation, as the head and the processor were made from the
        // model, and the model from the fixture's checkpoint.
        delete head;
        delete processor;
        delete model;
        delete fixture;
    }
    // The head keeps features only of an encoding it was armed for, so arm() must come before
    // set_image(). Taking the features leaves the head empty for the next call.
    static std::shared_ptr<const HeadFeatures> encode(const cv::Mat& rgb) {
        (*head)->arm();
        processor->set_image(rgb);
        return (*head)->take_features();
    }
    // Level 0 is the whole object, 1 a part and 2 a detail. The comparison gives a mask of 0 and
    // 255, not 0 and 1.
    static cv::Mat level(const DecodeResult& r, int i) { return seg::mat_from_tensor(r.masks[i]) > 0.5f; }

    static EngineFixture* fixture;
    static std::shared_ptr<seg::CpuImageModel>* model;
    static seg::Sam3Processor* processor;
    static std::shared_ptr<InteractiveHead>* head;
};
EngineFixture* Head::fixture = nullptr;
std::shared_ptr<seg::CpuImageModel>* Head::model = nullptr;
seg::Sam3Processor* Head::processor = nullptr;
std::shared_ptr<InteractiveHead>* Head::head = nullptr;

// A green disc alone; a red disc touching a blue block; a yellow block with a purple disc.
struct Scenes {
    cv::Mat lone, touching, nested;
    cv::Mat lone_disc, red_disc, blue_block, yellow_block, purple_disc;
    Scenes() {
        lone = textured_background(FRAME, {128, 128, 128}, 21);
        lone_disc = disc(FRAME, {150, 120}, 45);
        paint(lone, lone_disc, {40, 180, 60}, 22);

        touching = textured_background(FRAME, {128, 128, 128}, 23);
        red_disc = disc(FRAME, {110, 120}, 45);
        blue_block = block(FRAME, {150, 85, 90, 70});
        // The block starts at x = 150 and the disc reaches to 155, so they overlap in a narrow
        // strip. The disc is painted last and owns that strip, which keeps red_disc true to what
        // is visible.
        paint(touching, blue_block, {30, 60, 200}, 24);
        paint(touching, red_disc, {210, 30, 30}, 25);

        nested = textured_background(FRAME, {128, 128, 128}, 26);
        yellow_block = block(FRAME, {90, 60, 140, 120});
        purple_disc = disc(FRAME, {160, 120}, 28);
        // The disc covers 132 to 188 across and 92 to 148 down, well inside the block, and must be
        // painted after it to be seen.
        paint(nested, yellow_block, {235, 220, 30}, 27);
        paint(nested, purple_disc, {130, 40, 170}, 28);
    }
};

void expect_nested(const DecodeResult& r) {
    const cv::Mat object = seg::mat_from_tensor(r.masks[0]) > 0.5f, part = seg::mat_from_tensor(r.masks[1]) > 0.5f,
                  detail = seg::mat_from_tensor(r.masks[2]) > 0.5f;
    // inside_share gives 1.0 for an empty inner mask, so without this check empty levels would
    // pass as nested.
    EXPECT_GT(cv::countNonZero(detail), 0);
    EXPECT_EQ(inside_share(part, object), 1.0);
    EXPECT_EQ(inside_share(detail, part), 1.0);
    // Rules out three equal masks, which would also count as nested.
    EXPECT_LT(cv::countNonZero(detail), cv::countNonZero(object));
}

TEST_F(Head, DecodesFromBoxPinsAndPrior) {
    const Scenes s;
    const auto size = std::make_pair(FRAME.width, FRAME.height);

    // From a rectangle alone.
    auto f = encode(s.lone);
    ASSERT_TRUE(f);
    // The disc spans 105 to 195 by 75 to 165, so the rectangle leaves 10 pixels of background on
    // each side.
    auto r = (*head)->decode(f, size, {}, {}, Box{95, 65, 205, 175});
    EXPECT_EQ(r.masks.sizes(), (std::vector<int64_t>{3, FRAME.height, FRAME.width}));
    EXPECT_EQ(r.iou.sizes(), (std::vector<int64_t>{3}));
    EXPECT_EQ(r.low_res_logits.sizes(), (std::vector<int64_t>{3, 256, 256}));
    EXPECT_GE(iou(level(r, 0), s.lone_disc), 0.9);
    EXPECT_GT(r.iou[0].item<float>(), 0.5f);
    EXPECT_LE(r.iou[0].item<float>(), 1.0f);
    expect_nested(r);

    // From one plus pin.
    r = (*head)->decode(f, size, {{150, 120}}, {1});
    EXPECT_GE(iou(level(r, 0), s.lone_disc), 0.9);
    expect_nested(r);

    // From a prior that is off by a few pixels.
    const cv::Mat prior = disc(FRAME, {156, 116}, 40);
    r = (*head)->decode(f, size, {}, {}, std::nullopt, seg::tensor_from_mat(prior));
    EXPECT_GE(iou(level(r, 0), s.lone_disc), 0.85);

    // Minus pins alone point at nothing.
    r = (*head)->decode(f, size, {{20, 20}}, {0});
    EXPECT_EQ(r.masks.sum().item<float>(), 0.0f);
}

TEST_F(Head, MinusPinCutsOffATouchingShape) {
    const Scenes s;
    const auto size = std::make_pair(FRAME.width, FRAME.height);
    auto f = encode(s.touching);
    // The rectangle holds both shapes, so only the minus pin at (200, 120) tells the head that the
    // blue block is not wanted.
    const Box both{55, 65, 250, 175};
    auto with_minus = (*head)->decode(f, size, {{110, 120}, {200, 120}}, {1, 0}, both);
    const cv::Mat object = level(with_minus, 0);
    EXPECT_GE(iou(object, s.red_disc), 0.85);
    // The strip where the shapes overlap is left out, because it shows red and belongs to the
    // disc.
    EXPECT_LT(inside_share(s.blue_block & ~s.red_disc, object), 0.05);
    expect_nested(with_minus);
}

TEST_F(Head, LevelsNestOnADrawnShape) {
    const Scenes s;
    auto f = encode(s.nested);
    // The pin lies on the purple disc, yet level 0 must be the whole yellow block, disc included,
    // and the disc itself comes out as level 1.
    auto r = (*head)->decode(f, {FRAME.width, FRAME.height}, {{160, 120}}, {1}, Box{80, 50, 240, 190});
    EXPECT_GE(iou(level(r, 0), s.yellow_block), 0.9);
    EXPECT_GE(iou(level(r, 1), s.purple_disc), 0.8);
    expect_nested(r);
}

TEST_F(Head, RefusesWhatItCannotUse) {
    const Scenes s;
    auto f = encode(s.lone);
    const auto size = std::make_pair(FRAME.width, FRAME.height);
    EXPECT_THROW((*head)->decode(f, size, {{NaN, 10}}, {1}), ValueError);
    EXPECT_THROW((*head)->decode(f, size, {}, {}, Box{0, 0, INFINITY, 10}), ValueError);
    // The size passed in must be that of the encoded frame; half the width is refused.
    EXPECT_THROW((*head)->decode(f, {FRAME.width / 2, FRAME.height}, {{10, 10}}, {1}), ValueError);
    EXPECT_THROW((*head)->decode(nullptr, size, {{10, 10}}, {1}), ValueError);
    // One pin with no label: the two lists must have the same length.
    EXPECT_THROW((*head)->decode(f, size, {{10, 10}}, {}), ValueError);
    // Pins and boxes past the image never reach outside it.
    auto r = (*head)->decode(f, size, {{-50, 500}, {1e9, -1e9}}, {1, 1});
    // Finite pins outside the frame are no error, but they select nothing.
    EXPECT_EQ(r.masks.sum().item<float>(), 0.0f);
    r = (*head)->decode(f, size, {}, {}, Box{-100, -100, 1000, 1000});
    EXPECT_EQ(r.masks.sizes(), (std::vector<int64_t>{3, FRAME.height, FRAME.width}));
}

TEST_F(Head, PinsBeyondEveryIntegerSelectNothing) {
    // Coordinates too large for any integer must not wrap onto the frame's corner, with or
    // without a rectangle that the pin would grow.
    const Scenes s;
    auto f = encode(s.touching);
    const auto size = std::make_pair(FRAME.width, FRAME.height);
    // The pins go too far in x, in y or in both. The last one fits an integer and is merely off
    // the frame, and must behave the same.
    const std::vector<Point> far = {{1e19, 120}, {-1e19, 120}, {110, 1e19}, {1e308, 1e308}, {-1e308, -5}, {5000, 10}};
    for (const Point& p : far) {
        auto r = (*head)->decode(f, size, {p}, {1});
        EXPECT_EQ(r.masks.sum().item<float>(), 0.0f) << p[0] << ", " << p[1];
        r = (*head)->decode(f, size, {{110, 120}, p}, {1, 0}, Box{55, 65, 1e19, 175});
        // The far pin is a minus here, so the plus pin's object must survive. OpenCV takes the row
        // first, so (120, 110) is the pixel under the pin at x = 110, y = 120.
        EXPECT_EQ(level(r, 0).at<uchar>(120, 110), 255) << p[0] << ", " << p[1];
    }
}

TEST_F(Head, TheSameClicksGiveTheSameMasksWhateverRanBefore) {
    // GrabCut draws from the thread's generator; the answer must depend on the frame and the
    // prompts alone, not on how far earlier calls moved that generator.
    const Scenes s;
    auto f = encode(s.touching);
    const auto size = std::make_pair(FRAME.width, FRAME.height);
    struct Case {
        const char* name;
        std::vector<Point> pins;
        std::vector<int> labels;
        std::optional<Box> box;
    };
    const std::vector<Case> cases = {
        {"a plus pin", {{110, 120}}, {1}, std::nullopt},
        {"plus and minus", {{110, 120}, {200, 120}}, {1, 0}, std::nullopt},
        {"a rectangle", {}, {}, Box{55, 65, 250, 175}},
    };
    for (const Case& c : cases) {
        const auto first = (*head)->decode(f, size, c.pins, c.labels, c.box);
        for (int round = 0; round < 3; ++round) {
            cv::RNG& rng = cv::theRNG();
            // Moves the generator on by 1, 8 and 15 draws in the three rounds, so each decode
            // starts from another state.
            for (int k = 0; k <= round * 7; ++k) (void)rng.next();
            // Read after the draws above, so the comparison below shows what decode alone did to
            // the generator.
            const std::uint64_t before = rng.state;
            const auto again = (*head)->decode(f, size, c.pins, c.labels, c.box);
            EXPECT_TRUE(torch::equal(first.masks, again.masks)) << c.name << ", round " << round;
            EXPECT_EQ(cv::theRNG().state, before) << c.name << ": the thread's generator is given back";
        }
    }
}

TEST_F(Head, ArmsForOneEncodingAndStaysOnItsModel) {
    const Scenes s;
    processor->set_image(s.lone);
    EXPECT_FALSE((*head)->take_features());  // not armed
    (*head)->arm();
    EXPECT_TRUE((*head)->armed());
    processor->set_image(s.lone);
    // The encoding itself disarms the head, before the features are taken, so a second image would
    // not be kept.
    EXPECT_FALSE((*head)->armed());
    auto f = (*head)->take_features();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rgb.size(), FRAME);
    // Features are handed out once; a second take finds nothing.
    EXPECT_FALSE((*head)->take_features());
    // Attaching again to the same model returns the head it already has, while a newly built model
    // has none.
    EXPECT_EQ(InteractiveHead::attach(**model, fixture->checkpoint), *head);
    EXPECT_EQ(InteractiveHead::attached_to(**model), *head);
    EXPECT_FALSE(InteractiveHead::attached_to(*fixture->build()));
}

TEST(GrownBox, ReachesThePlusPins) {
    struct Case {
        std::optional<Box> box;
        std::vector<Point> points;
        std::vector<int> labels;
        std::optional<Box> grown;
        bool grew;
    };
    // A plus pin outside moves only the edges it passes: x = 80 against a right edge of 50 gives
    // 80 + PIN_MARGIN. Swapped corners are put in order without counting as growth, and a minus
    // pin moves nothing.
    const Case cases[] = {
        {std::nullopt, {{5, 5}}, {1}, std::nullopt, false},
        {Box{10, 10, 50, 50}, {{20, 20}}, {1}, Box{10, 10, 50, 50}, false},
        {Box{50, 50, 10, 10}, {}, {}, Box{10, 10, 50, 50}, false},
        {Box{10, 10, 50, 50}, {{80, 30}}, {1}, Box{10, 10, 80 + PIN_MARGIN, 50}, true},
        {Box{10, 10, 50, 50}, {{0, 70}}, {1}, Box{0 - PIN_MARGIN, 10, 50, 70 + PIN_MARGIN}, true},
        {Box{10, 10, 50, 50}, {{80, 30}}, {0}, Box{10, 10, 50, 50}, false},
    };
    for (const auto& c : cases) {
        auto [grown, grew] = grown_box(c.box, c.points, c.labels);
        EXPECT_EQ(grown, c.grown);
        EXPECT_EQ(grew, c.grew);
    }
    EXPECT_THROW(grown_box(Box{0, 0, NaN, 1}, {}, {}), ValueError);
    EXPECT_THROW(grown_box(Box{0, 0, 1, 1}, {{INFINITY, 0}}, {1}), ValueError);
}

TEST(WidenToNative, WidensSmallWindowsInsideThePlate) {
    struct Case {
        std::optional<Window> window;
        int plate_w, plate_h;
        std::optional<Window> widened;
    };
    // Sides shorter than 384 grow about their centre: 900 to 1000 has its centre at 950 and
    // becomes 758 to 1142. A window that would cross the border is shifted back instead of cut, so
    // 1800 to 1920 becomes 1536 to 1920. A plate smaller than 384 is taken whole.
    const Case cases[] = {
        {std::nullopt, 1920, 1080, std::nullopt},
        {Window{900, 500, 1000, 600}, 1920, 1080, Window{758, 358, 1142, 742}},
        {Window{0, 0, 100, 100}, 1920, 1080, Window{0, 0, 384, 384}},
        {Window{1800, 1000, 1920, 1080}, 1920, 1080, Window{1536, 696, 1920, 1080}},
        {Window{100, 100, 900, 300}, 1920, 1080, Window{100, 8, 900, 392}},
        {Window{10, 10, 50, 50}, 320, 240, Window{0, 0, 320, 240}},
        {Window{-40, -10, 5000, 50}, 320, 240, Window{0, 0, 320, 240}},
    };
    for (const auto& c : cases) EXPECT_EQ(widen_to_native(c.window, c.plate_w, c.plate_h), c.widened);
    EXPECT_THROW(widen_to_native(Window{0, 0, 1, 1}, 0, 10), ValueError);
}

TEST(MaskNms, KeepsTheBestOfOverlappingCandidates) {
    const cv::Size size(40, 40);
    // a and a2 are one pixel apart and share 380 of 420 pixels, an IoU of about 0.9. b touches
    // neither a nor a2.
    const cv::Mat a = block(size, {0, 0, 20, 20}), a2 = block(size, {1, 0, 20, 20}), b = block(size, {20, 20, 20, 20});
    struct Case {
        std::vector<cv::Mat> masks;
        std::vector<double> scores;
        std::vector<int> kept;
    };
    // The kept indices come in order of falling score, not in input order.
    const Case cases[] = {
        {{a, b}, {0.4, 0.9}, {1, 0}},
        {{a, a2, b}, {0.8, 0.9, 0.1}, {1, 2}},
        {{a, a2}, {0.7, 0.7}, {0}},  // a tie keeps the earlier one
    };
    for (const auto& c : cases) EXPECT_EQ(mask_nms(c.masks, c.scores, TEXT_NMS_IOU), c.kept);
    cv::Mat f;
    // A soft mask of 0.6 with an extra leading dimension must still count as on; otherwise it
    // would overlap nothing and both candidates would be kept.
    a.convertTo(f, CV_32F, 0.6);
    EXPECT_EQ(mask_nms(std::vector<torch::Tensor>{seg::tensor_from_mat(f).unsqueeze(0), seg::tensor_from_mat(a2)},
                       {0.5, 0.6}, TEXT_NMS_IOU),
              (std::vector<int>{1}));
    EXPECT_THROW(mask_nms({a, block({10, 10}, {0, 0, 2, 2})}, {0.1, 0.2}, TEXT_NMS_IOU), ValueError);
}

TEST(DetailLevel, NormalisesRequestValues) {
    struct Case {
        std::optional<Json> value;
        const char* level;
    };
    // The match is exact, so "Detail" with a capital falls back to "object", as do null, a number
    // and an absent value. None of them is an error.
    const Case cases[] = {
        {std::nullopt, "object"}, {Json(nullptr), "object"}, {Json("part"), "part"},
        {Json("detail"), "detail"}, {Json("Detail"), "object"}, {Json(2), "object"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_detail_level(c.value), c.level);
}

}  // namespace head_test
}  // namespace tsy::sam3_interactive_head
