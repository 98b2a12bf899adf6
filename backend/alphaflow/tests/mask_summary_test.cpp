// The per-frame digest of a layer's masks, and the clean-up options' one form.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "backend/alphaflow/mask_preprocess.h"
#include "backend/alphaflow/mask_summary.h"

namespace mask_summary_test {

namespace af = tsy::alphaflow;
using af::Box;
using af::MaskSummary;
using af::Position;
using Boxes = std::map<Position, Box>;
using tsy::Json;

const Box A{1, 2, 3, 4};
const Box B{5, 6, 7, 8};

// Three frames that differ in flag and box: flagged with a box, unflagged without one, and
// unflagged with one. The last keeps flag and box apart, since a box alone does not make a frame
// nonempty.
MaskSummary sample() { return MaskSummary::of({{true, A}, {false, std::nullopt}, {false, B}}); }

TEST(MaskSummary, OfKeepsEveryFlagAndEveryPresentBox) {
    const MaskSummary s = sample();
    EXPECT_EQ(s.nonempty(), (std::vector<bool>{true, false, false}));
    // The box of an unflagged frame is kept, under that frame's own position.
    EXPECT_EQ(s.boxes(), (Boxes{{0, A}, {2, B}}));
    // One flagged frame is enough for empty() to be false; it asks the flags, not the boxes or the
    // length.
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.size(), 3u);

    const MaskSummary none = MaskSummary::of({});
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(none.empty());
    // Frames without foreground keep their length: a list of masks, not an empty one.
    const MaskSummary dark = MaskSummary::of({{false, Box{0, 0, 0, 0}}, {false, std::nullopt}});
    EXPECT_TRUE(dark.empty());
    EXPECT_EQ(dark.size(), 2u);
    EXPECT_EQ(dark.boxes(), (Boxes{{0, Box{0, 0, 0, 0}}}));
}

TEST(MaskSummary, SlicedRenumbersFlagsAndBoxes) {
    const MaskSummary s = sample();
    struct Case {
        std::vector<Position> positions;
        std::vector<bool> flags;
        Boxes boxes;
    };
    // Each position names an old frame and its place in the list is the new number. For {2, 0} old
    // frame 2 becomes 0 with box B and old frame 0 becomes 1 with box A; a repeated position
    // repeats its frame, and a frame without a box leaves no entry in the map.
    const Case cases[] = {
        {{2, 0}, {false, true}, {{0, B}, {1, A}}},
        {{0, 0}, {true, true}, {{0, A}, {1, A}}},
        {{1}, {false}, {}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        const MaskSummary got = s.sliced(c.positions);
        EXPECT_EQ(got.nonempty(), c.flags);
        EXPECT_EQ(got.boxes(), c.boxes);
        EXPECT_EQ(got.empty(), std::find(c.flags.begin(), c.flags.end(), true) == c.flags.end());
    }
    // The sample has positions 0 to 2, so 3 is one past the end. The valid 0 before it does not
    // save the call.
    EXPECT_THROW(s.sliced({0, 3}), tsy::IndexError);
}

TEST(MaskSummary, OwnsCopiesOfWhatItWasMadeFrom) {
    std::vector<bool> flags{true, false};
    Boxes boxes{{0, A}};
    const MaskSummary s(flags, boxes);
    // Both sources are changed after construction; a summary that only referred to them would now
    // show the new flag and the extra box.
    flags[0] = false;
    boxes[1] = B;
    EXPECT_EQ(s.nonempty(), (std::vector<bool>{true, false}));
    EXPECT_EQ(s.boxes(), (Boxes{{0, A}}));
}

TEST(MaskPreprocess, NormalisesToOneForm) {
    struct Case {
        Json opts;
        Json expected;  // null for no clean-up
    };
    // Options that ask for nothing come out as no value at all, and others get all four keys.
    // Numbers are cut to whole ones and not below zero (2.9 gives 2, -5 gives 0), null counts as
    // 0, the text "7" is read as 7, and 1 becomes true.
    const Case cases[] = {
        {nullptr, nullptr},
        {Json::object(), nullptr},
        {{{"holes", 0}}, nullptr},
        {{{"holes", 0}, {"dots", 0}, {"border", 0}, {"fill_all_holes", false}}, nullptr},
        {{{"fill_all_holes", true}}, {{"holes", 0}, {"dots", 0}, {"border", 0}, {"fill_all_holes", true}}},
        {{{"holes", -5}, {"dots", 3}}, {{"holes", 0}, {"dots", 3}, {"border", 0}, {"fill_all_holes", false}}},
        {{{"border", nullptr}, {"holes", 2.9}}, {{"holes", 2}, {"dots", 0}, {"border", 0}, {"fill_all_holes", false}}},
        {{{"holes", "7"}, {"fill_all_holes", 1}}, {{"holes", 7}, {"dots", 0}, {"border", 0}, {"fill_all_holes", true}}},
    };
    for (const Case& c : cases) {
        const auto got = af::_normalize_mask_preprocess(c.opts);
        // No value is turned into null so that it can be compared with the table. Comparing the
        // dumped text also tells 0 from false and 2 from 2.0.
        EXPECT_EQ(got.value_or(nullptr).dump(), c.expected.dump()) << c.opts.dump();
    }
    EXPECT_THROW(af::_normalize_mask_preprocess({{"holes", "2.5"}}), tsy::ValueError);
    EXPECT_THROW(af::_normalize_mask_preprocess({{"dots", "abc"}}), tsy::ValueError);
}

TEST(MaskPreprocess, CleansEveryMaskInPlaceAndSkipsMissingOnes) {
    // A ring whose hole the clean-up fills.
    cv::Mat ring = cv::Mat::zeros(20, 20, CV_8UC1);
    cv::rectangle(ring, cv::Rect(4, 4, 12, 12), cv::Scalar(255), cv::FILLED);
    // The hole covers pixels 8 to 11 both ways, so the pixel (10, 10) read at the end lies inside
    // it.
    cv::rectangle(ring, cv::Rect(8, 8, 4, 4), cv::Scalar(0), cv::FILLED);
    std::vector<cv::Mat> masks{ring.clone(), cv::Mat(), ring.clone()};
    // These options normalise to no clean-up, so the masks must stay pixel for pixel as they were.
    af::_apply_mask_preprocess_inplace(masks, {{"holes", 0}});
    EXPECT_EQ(cv::countNonZero(masks[0] != ring), 0);
    af::_apply_mask_preprocess_inplace(masks, {{"fill_all_holes", true}});
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_TRUE(masks[1].empty());
    for (int i : {0, 2}) EXPECT_EQ(masks[i].at<uchar>(10, 10), 255) << i;
}

}  // namespace mask_summary_test
