// The squeeze share, the donor pixels and the smooth colour squeeze.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <stdexcept>

#include "backend/bordergrow/squeeze/colour_squeeze.h"
#include "backend/bordergrow/setup.h"
#include "backend/bordergrow/squeeze/squeeze_donors.h"

namespace tsy::bordergrow {
namespace colour_squeeze_test {

// Follows the colour squeeze from its strength to its result. Travel and width give a share, the
// share decides which pixels of a subject are donors, and the donors' colour is then blended into
// the subject's other pixels. An amount option takes the place of the share from the maps, which
// is why many tests pass zero for travel and width. The blend test calls squeeze_donors itself to
// know which pixels must stay unchanged.
cv::Mat one(double v) { return cv::Mat(1, 1, CV_32F, cv::Scalar(v)); }

// The sizes are compared first because comparing matrices of different sizes throws.
bool same(const cv::Mat& a, const cv::Mat& b) { return a.size() == b.size() && cv::countNonZero(a != b) == 0; }

// A subject of rows 1..10: empty columns 0..1, a soft ramp over columns 2..31, a solid
// core over columns 32..45, empty again beyond.
cv::Mat ramp_subject() {
    cv::Mat a = cv::Mat::zeros(12, 48, CV_32F);
    // Column 2 gets 1/31 and column 31 gets 30/31, about 0.968, so the ramp stays below the solid
    // level of 0.99 right up to the core.
    for (int c = 2; c <= 31; ++c) a.rowRange(1, 11).col(c).setTo((c - 1) / 31.0);
    a.rowRange(1, 11).colRange(32, 46).setTo(1.0);
    return a;
}

TEST(SqueezeShare, SharesOfTheReachTravelled) {
    const double grid = detail::GRID_BAND_PX;
    const double reach = 10.0;
    struct Case {
        double travel, width;
        float share;
    };
    // The share is -travel / (width - grid), clipped to 0..1. With a reach of 10, a travel of -5
    // gives 0.5 and -30 is clipped to 1. A width at or below the grid band leaves no reach and
    // gives 0, as does a travel that is not negative.
    for (const Case& c : {Case{-5.0, grid, 0.0f}, Case{-5.0, grid - 0.5, 0.0f}, Case{0.0, grid + reach, 0.0f},
                          Case{3.0, grid + reach, 0.0f}, Case{-reach / 2, grid + reach, 0.5f},
                          Case{-reach, grid + reach, 1.0f}, Case{-3 * reach, grid + reach, 1.0f}}) {
        const cv::Mat share = _squeeze_share(one(c.travel), one(c.width));
        EXPECT_NEAR(share.at<float>(0, 0), c.share, 1e-6) << c.travel << " " << c.width;
    }
    // A single travel spreads over a width map.
    EXPECT_EQ(_squeeze_share(one(-1.0), cv::Mat(3, 4, CV_32F, cv::Scalar(20.0))).size(), cv::Size(4, 3));
}

TEST(SqueezeDonors, LonePixels) {
    cv::Mat a = cv::Mat::zeros(5, 5, CV_32F);
    a.at<float>(2, 2) = 0.5f;
    EXPECT_EQ(cv::countNonZero(squeeze_donors(a, one(0), one(0), {.amount = 0.0})), 0);
    // 0.99 itself counts as solid. The lone pixel stays a donor at every amount, so the inset does
    // not empty this core.
    a.at<float>(2, 2) = 0.99f;
    for (double amount : {0.0, 0.5, 1.0}) {
        const cv::Mat d = squeeze_donors(a, one(0), one(0), {.amount = amount});
        EXPECT_EQ(cv::countNonZero(d), 1) << amount;
        EXPECT_EQ(d.at<uchar>(2, 2), 1) << amount;
    }
}

TEST(SqueezeDonors, AmountIsClippedAndDefaultsToTheLargestShare) {
    const cv::Mat a = ramp_subject();
    const cv::Mat at0 = squeeze_donors(a, one(0), one(0), {.amount = 0.0});
    const cv::Mat at1 = squeeze_donors(a, one(0), one(0), {.amount = 1.0});
    EXPECT_TRUE(same(squeeze_donors(a, one(0), one(0), {.amount = -2.0}), at0));
    EXPECT_TRUE(same(squeeze_donors(a, one(0), one(0), {.amount = 7.0}), at1));
    // The comparison yields 0 or 255 while donors are 0 or 1, so only the counts can be compared.
    EXPECT_EQ(cv::countNonZero(at0), cv::countNonZero(a > 0));  // every pixel of a cored subject
    EXPECT_GT(cv::countNonZero(at1), 0);
    EXPECT_LT(cv::countNonZero(at1), cv::countNonZero(a >= 0.99f));  // the core less an inset

    const double grid = detail::GRID_BAND_PX;
    cv::Mat travel = cv::Mat::zeros(a.size(), CV_32F), width(a.size(), CV_32F, cv::Scalar(grid + 10.0));
    // The share is 3 / 10 = 0.3. The pixel is empty, yet its share sets the amount for the whole
    // frame.
    travel.at<float>(0, 0) = -3.0f;  // share 0.3 at one pixel, the frame's largest
    EXPECT_TRUE(same(squeeze_donors(a, travel, width), squeeze_donors(a, one(0), one(0), {.amount = 0.3})));
}

TEST(SqueezeDonors, FrameEdgeCountsAsEmptySide) {
    // A solid block touching the frame's left edge, a soft ramp to its right.
    cv::Mat a = cv::Mat::zeros(9, 20, CV_32F);
    a.rowRange(1, 8).colRange(0, 8).setTo(1.0);
    for (int c = 8; c < 14; ++c) a.rowRange(1, 8).col(c).setTo((14 - c) / 7.0);
    const cv::Mat d = squeeze_donors(a, one(0), one(0), {.amount = 1.0});
    EXPECT_EQ(d.at<uchar>(4, 0), 0);  // withdrawn from the frame's edge
    // Column 3 lies deep in the block of columns 0..7, so the full inset does not reach it.
    EXPECT_EQ(d.at<uchar>(4, 3), 1);
}

TEST(SqueezeDonors, OverlappingBoxesGiveDonorsOnTheirOwnPixelsOnly) {
    // Two L-shaped subjects whose boxes overlap but whose pixels never touch.
    cv::Mat first = cv::Mat::zeros(20, 20, CV_32F), second = cv::Mat::zeros(20, 20, CV_32F);
    first.rowRange(1, 5).colRange(1, 15).setTo(1.0);
    first.rowRange(1, 15).colRange(1, 5).setTo(1.0);
    first.rowRange(5, 15).col(5).setTo(0.5);
    second.rowRange(15, 19).colRange(5, 19).setTo(1.0);
    second.rowRange(7, 19).colRange(15, 19).setTo(1.0);
    second.rowRange(7, 15).col(14).setTo(0.4);
    // The two mattes have no pixel in common, so the sum keeps each alpha as it was.
    const cv::Mat both = first + second;
    for (double amount : {0.2, 0.9}) {
        const cv::Mat alone = squeeze_donors(first, one(0), one(0), {.amount = amount}) |
                              squeeze_donors(second, one(0), one(0), {.amount = amount});
        const cv::Mat together = squeeze_donors(both, one(0), one(0), {.amount = amount});
        EXPECT_TRUE(same(together, alone)) << amount;
        // Division binds tighter than &, so the 255 of the mask becomes 1 before it meets the
        // donors' 1. What is left to count is donors on empty pixels.
        EXPECT_EQ(cv::countNonZero(together & (both <= 0) / 255), 0);
    }
}

TEST(SmoothColourSqueeze, NoStrengthAnswersTheCallersArray) {
    const cv::Mat a = ramp_subject();
    cv::Mat fg(a.size(), CV_8UC3, cv::Scalar(10, 20, 30));
    int calls = 0;
    const auto count = [&] { ++calls; };
    // The list copies only the matrix headers, so each data pointer still shows whether the call
    // returned fg's own buffer.
    for (const cv::Mat& out :
         {smooth_colour_squeeze(fg, a, one(0), one(10), {.amount = 0.0, .check_cancel = count}),
          smooth_colour_squeeze(fg, a, one(0), one(10), {.amount = -0.5, .check_cancel = count}),
          smooth_colour_squeeze(fg, a, one(2), one(10), {.check_cancel = count})})
        EXPECT_EQ(out.data, fg.data);
    // With no strength the work ends before the cancel callback is reached. The third call has no
    // amount, and its positive travel gives a share of 0.
    EXPECT_EQ(calls, 0);
    // An amount of 0.5 is a real strength, so this call gets past the early return. The result is
    // a new float image even though the matte has no subject.
    const cv::Mat copy = smooth_colour_squeeze(fg, cv::Mat::zeros(a.size(), CV_32F), one(0), one(0), {.amount = 0.5});
    EXPECT_EQ(copy.type(), CV_32FC3);
    EXPECT_NE(copy.data, fg.data);
}

TEST(SmoothColourSqueeze, JoinWidth) {
    struct Case {
        double depth, radius, join;
    };
    // The join is half the depth, capped by the radius and never below 1: 4 gives 2, 10 gives 5
    // and is capped to 1.5, 1.2 gives 0.6 and is raised to 1.
    for (const Case& c : {Case{4.0, 5.0, 2.0}, Case{10.0, 1.5, 1.5}, Case{1.2, 5.0, 1.0}})
        EXPECT_DOUBLE_EQ(squeeze_join_width(c.depth, c.radius), c.join) << c.depth << " " << c.radius;
}

// With every donor of one colour the field is that colour, so each moved pixel lies the
// blend of the way from its own colour to the donors'.
TEST(SmoothColourSqueeze, BlendFollowsTheStrength) {
    const cv::Mat a = ramp_subject();
    const cv::Vec3f donor{0.8f, 0.5f, 0.2f}, other{0.1f, 0.3f, 0.9f};
    struct Case {
        double amount;
        float blend;
    };
    // The blend grows with the amount and is full from 0.1 on. At 0.05 it is 0.5, so the first
    // channel goes from 0.1 to 0.1 + 0.5 * 0.7 = 0.45.
    for (const Case& c : {Case{0.05, 0.5f}, Case{0.1, 1.0f}, Case{0.4, 1.0f}}) {
        // The donors depend on the amount, so the plate is painted anew for each case; one stray
        // colour among them would break the uniform field.
        const cv::Mat donors = squeeze_donors(a, one(0), one(0), {.amount = c.amount});
        cv::Mat fg(a.size(), CV_32FC3, cv::Scalar(other[0], other[1], other[2]));
        fg.setTo(cv::Scalar(donor[0], donor[1], donor[2]), donors);
        const cv::Mat out = smooth_colour_squeeze(fg, a, one(0), one(0), {.amount = c.amount});
        int moved = 0;
        for (int y = 0; y < a.rows; ++y)
            for (int x = 0; x < a.cols; ++x) {
                const cv::Vec3f got = out.at<cv::Vec3f>(y, x);
                const cv::Vec3f want = donors.at<uchar>(y, x) || a.at<float>(y, x) <= 0.0f
                                           ? fg.at<cv::Vec3f>(y, x)
                                           : other + c.blend * (donor - other);
                if (!donors.at<uchar>(y, x) && a.at<float>(y, x) > 0.0f) ++moved;
                for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(got[ch], want[ch], 2e-4) << c.amount << " " << y << "," << x;
            }
        // Fails if no pixel was eligible to move, in which case the loop would only have compared
        // unchanged pixels.
        EXPECT_GT(moved, 0) << c.amount;
    }
}

TEST(SmoothColourSqueeze, SubjectsWithNothingToSqueezeKeepTheirColourExactly) {
    cv::Mat a = ramp_subject();
    // Column 46 is empty, so both corner pixels are subjects of their own, and the frame holds
    // three.
    a.at<float>(0, 47) = 0.4f;   // a wisp without core: no donors
    a.at<float>(11, 47) = 1.0f;  // solid throughout
    cv::Mat fg(a.size(), CV_32FC3);
    cv::randu(fg, 0.0, 1.0);
    int calls = 0;
    // A trip through the srgb curve and back could alter the last bits of random colours, so the
    // exact comparisons below show that unsqueezed pixels keep their input values.
    const cv::Mat out = smooth_colour_squeeze(fg, a, one(0), one(0),
                                              {.transfer = "srgb", .amount = 0.6, .check_cancel = [&] { ++calls; }});
    EXPECT_EQ(out.at<cv::Vec3f>(0, 47), fg.at<cv::Vec3f>(0, 47));
    EXPECT_EQ(out.at<cv::Vec3f>(11, 47), fg.at<cv::Vec3f>(11, 47));
    EXPECT_NE(out.at<cv::Vec3f>(5, 3), fg.at<cv::Vec3f>(5, 3));  // the ramp is squeezed
    EXPECT_EQ(out.at<cv::Vec3f>(5, 0), fg.at<cv::Vec3f>(5, 0));  // outside every subject
    EXPECT_GE(calls, 3);                                          // once per subject at least

    const auto cancel = [] { throw std::runtime_error("cancelled"); };
    // An exception thrown by the callback passes through the squeeze to the caller with its type
    // intact, which is how a run is cancelled.
    EXPECT_THROW(smooth_colour_squeeze(fg, a, one(0), one(0), {.amount = 0.6, .check_cancel = cancel}),
                 std::runtime_error);
}

}  // namespace colour_squeeze_test
}  // namespace tsy::bordergrow
