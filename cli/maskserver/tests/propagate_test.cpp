// The propagate command's pieces that stand alone: the plan of passes, how a failure
// raised while a pass walks is taken, and one frame's masks made into publisher items.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "backend/base/core/errors.h"
#include "cli/maskserver/video/propagate.h"
#include "cli/maskserver/video/sam3_propagation.h"
#include "engines/segmentation/sam3_video_state.h"

namespace propagate_test {

using tsy::Json;
namespace ms = tsy::maskserver;
using ms::detail::PassFailure;

// Checks which passes are planned, the range they cover together and how many frames they walk. A
// frame that two passes visit is counted twice in the last figure.
TEST(PropagationPlan, DirectionsCoverageAndExpectedCount) {
    struct Case {
        std::int64_t frames;
        // JSON values because each may be null, which means that no limit or no anchor was given.
        Json start, end, anchor;
        bool fwd, bwd;
        std::vector<std::string> directions;
        std::int64_t cov_start, cov_end, expected;
    };
    // With an anchor each pass counts from it to the edge of the range: for 3 to 8 around 5 that
    // is 4 + 3 = 7. Without one both passes walk the whole clip, 2 x 12 = 24. Limits outside the
    // clip are clamped, so -4 and 40 become 0 and 11. An anchor at 0 still gets its backward pass,
    // one frame long: 12 + 1 = 13.
    const std::vector<Case> cases = {
        {12, nullptr, nullptr, 5, false, false, {"forward", "backward"}, 0, 11, 13},
        {12, nullptr, nullptr, 5, true, false, {"forward"}, 5, 11, 7},
        {12, nullptr, nullptr, 5, false, true, {"backward"}, 0, 5, 6},
        {12, 3, 8, 5, false, false, {"forward", "backward"}, 3, 8, 7},
        // An anchor before the range: backward would reach nothing of it.
        {12, 7, nullptr, 5, false, false, {"forward"}, 7, 11, 5},
        {12, nullptr, 3, 5, false, false, {"backward"}, 0, 3, 4},
        {12, nullptr, nullptr, 0, false, false, {"forward", "backward"}, 0, 11, 13},
        {12, nullptr, nullptr, nullptr, false, false, {"forward", "backward"}, 0, 11, 24},
        {12, -4, 40, 11, false, false, {"forward", "backward"}, 0, 11, 13},
    };
    for (const Case& c : cases) {
        const auto plan = ms::sam3_propagation::build_propagation_plan(c.frames, c.start, c.end, c.anchor, c.fwd, c.bwd);
        const std::string label = c.start.dump() + " " + c.end.dump() + " " + c.anchor.dump();
        EXPECT_EQ(plan.directions, c.directions) << label;
        EXPECT_EQ(plan.coverage_start, c.cov_start) << label;
        EXPECT_EQ(plan.coverage_end, c.cov_end) << label;
        EXPECT_EQ(plan.expected_frame_count, c.expected) << label;
    }
    // Asking for only forward and only backward at once is refused, not read as both.
    EXPECT_THROW(ms::sam3_propagation::build_propagation_plan(12, nullptr, nullptr, 5, true, true), tsy::ValueError);
    // A fractional limit is refused, not rounded.
    EXPECT_THROW(ms::sam3_propagation::build_propagation_plan(12, 2.5, nullptr, 5, false, false), tsy::ValueError);
    const auto plan = ms::sam3_propagation::build_propagation_plan(12, 3, 8, 5, false, false);
    // Gaps are allowed: frames 5 to 7 are missing here, and the result is the number of frames
    // given.
    EXPECT_EQ(plan.validate_coverage({3, 4, 8}), 3);
    // One frame outside the range is enough to throw, even next to a valid one.
    EXPECT_THROW(plan.validate_coverage({2, 3}), tsy::ValueError);
}

// The type and the text both decide. "No prompts" ends as EmptyMemory in a runtime_error but is
// passed on in a logic_error or a ValueError. Case does not matter, as "NO POINTS" shows.
TEST(PassFailures, OnlyTheEnginesCacheMissEndsAPassQuietly) {
    struct Case {
        // Held as a pointer to the exception: a std::exception stored by value would lose the
        // derived type that the classification needs.
        std::exception_ptr failure;
        PassFailure want;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(std::runtime_error("CUDA out of memory. Tried to allocate 2.00 GiB")),
         PassFailure::RuntimeOutOfMemory},
        {std::make_exception_ptr(std::runtime_error("propagate_in_video: there are no prompts")), PassFailure::EmptyMemory},
        {std::make_exception_ptr(std::runtime_error("NO POINTS for object 3")), PassFailure::EmptyMemory},
        {std::make_exception_ptr(tsy::segmentation::CacheMissError("no memory of object 1")), PassFailure::CacheMiss},
        // A stream item or a table of the server's own missing a key is a fault.
        {std::make_exception_ptr(tsy::KeyError("outputs")), PassFailure::PassOn},
        {std::make_exception_ptr(tsy::ValueError("no prompts in the request")), PassFailure::PassOn},
        {std::make_exception_ptr(std::runtime_error("cpu engine: frame 3 is not 8-bit RGB")), PassFailure::PassOn},
        {std::make_exception_ptr(std::logic_error("no prompts")), PassFailure::PassOn},
    };
    for (const Case& c : cases) {
        try {
            // Thrown again and caught by reference, so the classifier gets the object with its
            // real type, as it would from a running pass.
            std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(ms::detail::classify_pass_failure(e), c.want) << e.what();
        }
    }
}

TEST(FrameHarvest, OneFreshZeroOr255ArrayPerMaskWithIdsAndProbabilities) {
    tsy::segmentation::FrameResult r;
    r.frame_index = 3;
    // Three masks of 4 by 5 pixels, but only two ids and one probability below, so the fallbacks
    // for short lists are covered too.
    r.out_binary_masks = torch::zeros({3, 1, 4, 5}, torch::kFloat32);
    r.out_binary_masks[0][0][1][1] = 0.5f;
    // The smallest step over the threshold that matters here: 0.5 itself must stay background, and
    // this value must not.
    r.out_binary_masks[0][0][1][2] = 0.5000001f;
    r.out_binary_masks[2][0][3][4] = 1.0f;
    r.out_obj_ids = torch::tensor({7, 9}, torch::kInt64);
    r.out_probs = torch::tensor({0.9f});
    const auto items = ms::detail::harvest_frame(r, 100, std::filesystem::path("/o"), "run", std::nullopt);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].obj_id, 7);
    EXPECT_EQ(items[1].obj_id, 9);
    // The third mask has no id, so its position, 2, takes the place of one.
    EXPECT_EQ(items[2].obj_id, 2);
    EXPECT_EQ(items[0].frame_idx, 3);
    // The frame's own index stays 3, and the offset of 100 is added only here.
    EXPECT_EQ(items[0].orig_frame_idx, 103);
    ASSERT_TRUE(items[0].confidence);
    EXPECT_NEAR(*items[0].confidence, 0.9, 1e-6);
    // A mask without a probability has no confidence at all, which differs from a confidence of 0.
    EXPECT_FALSE(items[1].confidence);
    EXPECT_EQ(items[0].binary_mask.type(), CV_8UC1);
    EXPECT_EQ(items[0].binary_mask.at<uchar>(1, 1), 0) << "exactly 0.5 is background";
    EXPECT_EQ(items[0].binary_mask.at<uchar>(1, 2), 255);
    EXPECT_EQ(cv::countNonZero(items[2].binary_mask), 1);
    // The items share nothing with the model's tensors.
    r.out_binary_masks.fill_(1.0f);
    // The second mask was all zeros when harvested. If it still shared memory with the tensor, all
    // 20 pixels would count now.
    EXPECT_EQ(cv::countNonZero(items[1].binary_mask), 0);

    tsy::segmentation::FrameResult wide;
    // Two channels per mask leave it open which one is the mask, so the shape is refused.
    wide.out_binary_masks = torch::zeros({2, 2, 4, 5}, torch::kBool);
    EXPECT_THROW(ms::detail::harvest_frame(wide, 0, std::nullopt, "", std::nullopt), tsy::ValueError);
    // A result whose mask tensor was never set gives no items and no error.
    tsy::segmentation::FrameResult empty;
    EXPECT_TRUE(ms::detail::harvest_frame(empty, 0, std::nullopt, "", std::nullopt).empty());
    tsy::segmentation::FrameResult boolean;
    // The channel dimension may be absent and the masks may be boolean.
    boolean.out_binary_masks = torch::ones({1, 4, 5}, torch::kBool);
    const auto b = ms::detail::harvest_frame(boolean, 0, std::nullopt, "", std::nullopt);
    ASSERT_EQ(b.size(), 1u);
    // Comparing with 255 shows that true becomes 255 and not 1, on all 4 x 5 = 20 pixels.
    EXPECT_EQ(cv::countNonZero(b[0].binary_mask == 255), 20);
}

}  // namespace propagate_test
