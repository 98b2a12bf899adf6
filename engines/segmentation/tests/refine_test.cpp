// The candidate rules around an interactive decode, and the mask refiner with a scripted
// decode and with mask files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/sam3_mask_refine.h"

namespace refine_test {

namespace ih = tsy::sam3_interactive_head;
namespace mr = tsy::sam3_mask_refine;

// Checks the rules that choose and clean candidate masks around a decode, then the editing of a
// mask by pins, on small planes whose pixel counts can be worked out by hand. Rectangles drawn by
// one helper stand in for model output, and results are mostly judged by their count of nonzero
// pixels. The refiner tests pass a callable in place of the model, so they fix what a pin's decode
// finds and look at how the edit uses it. The last test goes through image files on disk instead.
const cv::Size SIZE(50, 40);

// The rectangle is x, y, width, height and must lie inside the plane, or taking the region throws.
// Filled pixels hold 1, not 255, which the bitwise checks further down rely on.
cv::Mat block(cv::Rect r, int type = CV_32F) {
    cv::Mat m = cv::Mat::zeros(SIZE, type);
    m(r).setTo(1);
    return m;
}

int area(const cv::Mat& m) { return cv::countNonZero(m); }

TEST(CandidateRules, PreferCoveringStandsInTheSmallestCoveringCandidate) {
    // The areas are 1200, 400 and 50 pixels. The pin (10, 10) lies in the first two, so the 400
    // pixel one is the smallest that covers it and takes the place of the third.
    const cv::Mat big = block({0, 0, 40, 30}), mid = block({5, 5, 20, 20}), off = block({30, 30, 10, 5});
    const auto out = ih::prefer_covering({big, mid, off}, {{10, 10}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(area(out[0]), area(big)) << "covers: itself";
    EXPECT_EQ(area(out[1]), area(mid));
    // The comparison gives 255 wherever the two masks differ, so a count of 0 means they are equal
    // pixel for pixel, not merely equal in area.
    EXPECT_EQ(area(out[2] != out[1]), 0) << "misses: the smallest that covers";
    EXPECT_EQ(out[2].type(), CV_8U);
    // No candidate covers the pin, or the pin lies off the plane: every candidate as it is.
    const auto none = ih::prefer_covering({mid, off}, {{45, 2}, {-3, 100}});
    EXPECT_EQ(area(none[1]), area(off));
    // Counting inside the original rectangle shows that the mask also stayed where it was.
    EXPECT_EQ(area(none[1](cv::Rect(30, 30, 10, 5))), area(off));
    EXPECT_THROW(ih::prefer_covering({mid}, {{std::nan(""), 1}}), tsy::ValueError);
}

TEST(CandidateRules, PickCandidateByLevelThenNearest) {
    // The candidates run from large to small, 900, 400 and 100 pixels, so the index doubles as the
    // level: object is 0, part is 1, detail is 2.
    const std::vector<cv::Mat> three = {block({0, 0, 30, 30}), block({0, 0, 20, 20}), block({0, 0, 10, 10})};
    auto none_rejected = [](int) { return false; };
    struct Case {
        const char* level;
        std::vector<int> rejected;
        std::optional<int> picked;
    };
    // An unknown level acts as object. With part rejected, candidates 0 and 2 are equally near and
    // the lower index wins; with all three rejected there is no pick.
    for (const auto& c : std::vector<Case>{{"object", {}, 0},
                                           {"part", {}, 1},
                                           {"detail", {}, 2},
                                           {"nonsense", {}, 0},
                                           {"part", {1}, 0},
                                           {"detail", {2}, 1},
                                           {"object", {0, 1, 2}, std::nullopt}}) {
        auto rejected = [&](int i) { return std::find(c.rejected.begin(), c.rejected.end(), i) != c.rejected.end(); };
        EXPECT_EQ(ih::pick_candidate(three, c.level, rejected), c.picked) << c.level;
    }
    // Empty candidates are passed over without asking; a level beyond the list is the last.
    std::vector<int> asked;
    const std::vector<cv::Mat> two = {cv::Mat::zeros(SIZE, CV_32F), block({0, 0, 5, 5})};
    // Candidate 0 has no pixels, so the predicate must be called for index 1 alone, which the
    // recorded list confirms.
    EXPECT_EQ(ih::pick_candidate(two, "object", [&](int i) { asked.push_back(i); return false; }), 1);
    EXPECT_EQ(asked, std::vector<int>{1});
    // Detail asks for index 2, but the list ends at 1, so the level is held to the last entry.
    EXPECT_EQ(ih::pick_candidate(two, "detail", none_rejected), 1);
    EXPECT_EQ(ih::pick_candidate({}, "object", none_rejected), std::nullopt);
}

TEST(CandidateRules, BackgroundCleaningAndClipping) {
    EXPECT_TRUE(ih::is_background(cv::Mat::zeros(SIZE, CV_32F)));
    // A mask that fills the whole plane counts as background just as an empty one does.
    EXPECT_TRUE(ih::is_background(cv::Mat::ones(SIZE, CV_32F)));
    const cv::Mat m = block({10, 10, 10, 10});
    EXPECT_FALSE(ih::is_background(m));
    // Both box corners are inclusive: columns 10 to 15 and rows 10 to 19 give 6 x 10 = 60 pixels.
    // The next box ends at column 13 and holds 4 x 10 = 40, so the deciding share lies between
    // those two.
    EXPECT_FALSE(ih::is_background(m, ih::Box{10, 10, 15, 19}));  // 60 of 100 inside
    EXPECT_TRUE(ih::is_background(m, ih::Box{10, 10, 13, 19}));   // 40 of 100 inside

    // The two blocks do not overlap, so the sum still holds just 0 and 1, and they form separate
    // pieces of 64 and 100 pixels.
    const cv::Mat two = block({2, 2, 8, 8}) + block({30, 20, 10, 10});
    EXPECT_EQ(area(ih::clean_mask(two, {}, {})), 64 + 100);
    EXPECT_EQ(area(ih::clean_mask(two, {{4, 4}}, {})), 64) << "the piece under the plus pin";
    EXPECT_EQ(area(ih::clean_mask(two, {{45, 2}}, {})), 0) << "a plus pin on no piece";
    EXPECT_EQ(area(ih::clean_mask(two, {}, {{35, 25}})), 64) << "a minus pin takes its piece";
    // Both pins stand on the 100 pixel piece. The plus pin protects it from the minus pin, and the
    // other piece goes because no plus pin is on it.
    EXPECT_EQ(area(ih::clean_mask(two, {{35, 25}}, {{36, 26}})), 100) << "unless a plus pin holds it";

    EXPECT_EQ(area(ih::clip_to_box(two, ih::Box{0, 0, 5.5, 5.5})), 16) << "columns and rows 2..5";
    // The pin (32, 22) stands on the second piece, outside the box, and that piece is then kept
    // whole beside the clipped 16 pixels.
    EXPECT_EQ(area(ih::clip_to_box(two, ih::Box{0, 0, 5.5, 5.5}, {{32, 22}})), 16 + 100);
}

// A scripted decode: alone (no prior), the block under the first pin; with a prior, the
// prior and that block.
struct Scripted {
    std::vector<cv::Rect> blocks;
    int calls = 0;
    // The first pin alone decides the block, and at() throws if there is none. Labels are ignored,
    // so a minus pin also gets back the region it stands on.
    cv::Mat operator()(const cv::Mat& mask, const std::vector<mr::Point>& pins, const std::vector<int>&) {
        ++calls;
        cv::Mat out = cv::Mat::zeros(SIZE, CV_32F);
        const cv::Point p(static_cast<int>(pins.at(0)[0]), static_cast<int>(pins.at(0)[1]));
        for (const auto& b : blocks)
            if (b.contains(p)) out(b).setTo(1);
        // The prior is used as a write mask, so its pixels are added to the output whatever
        // nonzero value they hold.
        if (cv::countNonZero(mask)) out.setTo(1, mask);
        return out;
    }
};

TEST(MaskRefine, PlusAddsItsPieceMinusTakesTheRegionItStandsOn) {
    Scripted decode{{{2, 2, 10, 10}, {20, 5, 10, 10}, {35, 25, 10, 10}}};
    const cv::Mat base = block({2, 2, 10, 10}, CV_8U) + block({20, 5, 10, 10}, CV_8U);
    // The two null pointers stand where a model would be given, since the decode is passed in.
    // std::ref keeps the edit working on this very object rather than on a copy.
    auto run = [&](const std::vector<mr::Point>& pins, const std::vector<int>& labels) {
        return mr::edit_mask(nullptr, nullptr, base, pins, labels, std::ref(decode));
    };
    {
        // The plus pin adds the third block and the minus pin removes the second: 200 + 100 - 100
        // is 200 again. The total therefore proves nothing by itself, which is why the second
        // block's place is checked for being empty.
        const auto [edited, applied] = run({{38, 28}, {25, 10}}, {1, 0});
        EXPECT_EQ(applied, (std::vector<bool>{true, true}));
        EXPECT_EQ(area(edited), 200);
        EXPECT_EQ(area(edited(cv::Rect(20, 5, 10, 10))), 0);
        EXPECT_EQ(area(base), 200) << "the base is not touched";
    }
    {
        // A plus pin on the mask already, a minus pin off it, a pin off the plane, one on nothing.
        const auto [edited, applied] = run({{5, 5}, {45, 5}, {-1, 5}, {45, 2}}, {1, 0, 1, 1});
        // One flag comes back for each pin, in pin order, and a pin that changes nothing reports
        // false instead of raising an error.
        EXPECT_EQ(applied, (std::vector<bool>(4, false)));
        EXPECT_EQ(area(edited != base), 0);
    }
    EXPECT_THROW(run({{std::numeric_limits<double>::infinity(), 1}}, {1}), tsy::ValueError);
    // One pin with no label is refused: the two lists must have the same length.
    EXPECT_THROW(run({{1, 1}}, {}), tsy::ValueError);
    EXPECT_THROW(mr::edit_mask(nullptr, nullptr, base, {}, {}), tsy::ValueError) << "neither decode nor model";
}

TEST(MaskRefine, AMinusPinTakesItsObjectWholeAndLeavesTheOtherOne) {
    // The minus pin's own decode never falls exactly on the mask's outline: the object it
    // names must still leave whole, and the other object stay whole, apart or touching.
    const cv::Rect a(4, 4, 16, 16);
    struct Case {
        const char* name;
        cv::Rect other;
        cv::Rect region;      // what the minus pin's decode finds
        cv::Rect missed{};    // a scrap of the object that decode misses
        int may_stay = 0;     // where two objects touch, the line between them is either's
    };
    // In the first case the decode finds 14 x 14 = 196 of the object's 256 pixels, so plain
    // subtraction would leave a ring of 60. The second would leave two columns, 32 pixels. For the
    // touching pair of equal height, up to 16 pixels may stay, the one column that borders the
    // other object.
    const std::vector<Case> cases = {
        {"apart, one pixel short all round", {28, 4, 16, 16}, {5, 5, 14, 14}},
        {"apart, two pixels short at one side", {28, 4, 16, 16}, {4, 4, 14, 16}},
        {"apart, a scrap missed", {28, 4, 16, 16}, {4, 4, 16, 16}, {4, 4, 4, 4}},
        {"touching, one pixel short all round", {20, 4, 16, 16}, {5, 5, 14, 14}, {}, 16},
        {"touching, a scrap missed", {20, 6, 16, 16}, {4, 4, 16, 16}, {4, 16, 3, 4}},
    };
    for (const Case& c : cases) {
        const cv::Mat base = block(a, CV_8U) | block(c.other, CV_8U);
        // The arguments are ignored: whatever prior or pins the edit sends, the decode answers
        // with the same region.
        auto decode = [&](const cv::Mat&, const std::vector<mr::Point>&, const std::vector<int>&) {
            cv::Mat region = block(c.region);
            if (c.missed.area() > 0) region(c.missed).setTo(0);
            return region;
        };
        const auto [edited, applied] = mr::edit_mask(nullptr, nullptr, base, {{12, 12}}, {0}, decode);
        EXPECT_EQ(applied, std::vector<bool>{true}) << c.name;
        // The operators work on bits. Inverting a block turns 1 into 254 and 0 into 255, so after
        // the mask with 1 the other object's pixels drop out and the rest keep their value.
        const cv::Mat left = edited & block(a, CV_8U) & ~block(c.other, CV_8U);
        EXPECT_LE(area(left), c.may_stay) << c.name << ": what is left of the object";
        // Column 19 is the object's last one, the line where a touching neighbour begins; a
        // leftover anywhere else fails.
        EXPECT_EQ(area(left & ~block({19, 0, 1, 40}, CV_8U)), 0) << c.name << ": only along the other object";
        EXPECT_EQ(area(block(c.other, CV_8U) & ~edited), 0) << c.name << ": the other object stays whole";
    }
}

TEST(MaskRefine, AMinusPinWhoseRegionTellsNothingOfThePieceTakesThePieceWhole) {
    // A stray piece of the mask (24x12, 288 px) beside the object the layer is about.
    const cv::Rect stray(4, 4, 24, 12), object(36, 4, 10, 10);
    struct Case {
        const char* name;
        bool with_object;
        cv::Point pin;
        cv::Rect region;  // what the minus pin's decode finds
        int stray_left;
    };
    // The last two results are partial. The part spans the piece's full height, 5 x 12 = 60
    // pixels, and goes alone, leaving 228. Without a second object the 3 x 3 dot takes just its 9
    // pixels, so the piece the layer consists of is not wiped out.
    const std::vector<Case> cases = {
        {"a dot inside the piece", true, {14, 10}, {13, 9, 3, 3}, 0},
        {"ground running out of the piece", true, {11, 10}, {10, 0, 3, 40}, 0},
        {"a part with an edge of its own", true, {6, 10}, {4, 4, 5, 12}, 288 - 60},
        {"a lone piece keeps the dot", false, {14, 10}, {13, 9, 3, 3}, 288 - 9},
    };
    for (const Case& c : cases) {
        const cv::Mat base = c.with_object ? (block(stray, CV_8U) | block(object, CV_8U)) : block(stray, CV_8U);
        auto decode = [&](const cv::Mat&, const std::vector<mr::Point>&, const std::vector<int>&) {
            return block(c.region);
        };
        // The pin is cast to double by hand because list initialisation does not allow an int
        // variable to narrow to double.
        const auto [edited, applied] = mr::edit_mask(nullptr, nullptr, base, {{double(c.pin.x), double(c.pin.y)}},
                                                     {0}, decode);
        EXPECT_EQ(applied, std::vector<bool>{true}) << c.name;
        EXPECT_EQ(area(edited & block(stray, CV_8U)), c.stray_left) << c.name;
        // Masking with the base makes this hold for the lone piece too, where the object was never
        // drawn.
        EXPECT_EQ(area(block(object, CV_8U) & base & ~edited), 0) << c.name << ": the object stays whole";
    }
}

TEST(MaskRefine, MaskFilesAreFittedToThePlate) {
    tsy::testing::TempDir tmp;
    // The file is 25 wide and 20 high, half the plate on each axis, so fitting scales by exactly
    // two.
    cv::Mat small = cv::Mat::zeros(20, 25, CV_8U);
    small(cv::Rect(0, 0, 10, 10)).setTo(200);
    small(cv::Rect(20, 15, 5, 5)).setTo(100);  // below the threshold
    const auto path = tmp.path() / "m.png";
    // PNG is lossless, so the values 200 and 100 reach the loader unchanged and fall on either
    // side of its threshold.
    cv::imwrite(path.string(), small);
    const auto plate = mr::load_mask_plate(path, SIZE);
    ASSERT_TRUE(plate);
    EXPECT_EQ(plate->size(), SIZE);
    // The bright 10 x 10 square becomes 20 x 20 = 400. Had the dim 5 x 5 square passed the
    // threshold, it would have added 100 more.
    EXPECT_EQ(area(*plate), 400) << "each pixel doubled on both axes";
    EXPECT_EQ(area(*plate != mr::load_base_mask(path, SIZE)), 0);
    EXPECT_FALSE(mr::load_mask_plate(tmp.path() / "missing.png", SIZE));
    tsy::testing::write_file(tmp.path() / "junk.png", "not a picture");
    EXPECT_FALSE(mr::load_mask_plate(tmp.path() / "junk.png", SIZE));
    // The two loaders agree on a good file but differ on a bad one: the plate loader returns
    // nothing, the base loader throws.
    EXPECT_THROW(mr::load_base_mask(tmp.path() / "junk.png", SIZE), tsy::ValueError);
}

}  // namespace refine_test
