// The colour slice maps, the colour slice along the band and the density slice.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/bordergrow/squeeze/colour_slice.h"
#include "backend/bordergrow/squeeze/colour_squeeze.h"

namespace tsy::bordergrow {
namespace colour_slice_test {

// Checks where a band pixel takes its colour from, how that colour is moved, and how the matte
// itself is shifted. Most tests share the matte of row_ramp, whose band is the pixels with alpha
// above 0 and below 0.99. Colour goes one of two ways: a negative travel or a positive amount
// leads to the squeeze, anything else samples through the maps. A 1 x 1 matrix from one() stands
// for the same value over the whole frame.
cv::Mat one(double v) { return cv::Mat(1, 1, CV_32F, cv::Scalar(v)); }

// The first map holds columns and the second rows, compared exactly. Empty maps count as identity,
// since the loops never run.
bool is_identity(const std::pair<cv::Mat, cv::Mat>& maps) {
    for (int y = 0; y < maps.first.rows; ++y)
        for (int x = 0; x < maps.first.cols; ++x)
            if (maps.first.at<float>(y, x) != x || maps.second.at<float>(y, x) != y) return false;
    return true;
}

// Rows of 0 over columns 0..4, then 0.1, 0.2, .. 1.0 over columns 5..14, then 1.0.
cv::Mat row_ramp(int rows = 5) {
    cv::Mat a = cv::Mat::zeros(rows, 20, CV_32F);
    // Column 5 gets 0.1 and column 13 gets 0.9; from column 14 on the value is capped at 1.0, so
    // the band is columns 5..13.
    for (int c = 5; c < 20; ++c) a.col(c).setTo(std::min(c - 4, 10) / 10.0);
    return a;
}

TEST(ColourSliceMaps, IdentityWhereNothingMoves) {
    // A flat matte has no slope to give a direction, so even 0.5, which lies inside the band,
    // stays put.
    for (double level : {0.0, 1.0, 0.5}) {
        const cv::Mat flat(6, 7, CV_32F, cv::Scalar(level));
        EXPECT_TRUE(is_identity(colour_slice_maps(flat, one(3.0), one(5.0)))) << level;
    }
    const cv::Mat a = row_ramp();
    EXPECT_TRUE(is_identity(colour_slice_maps(a, one(0.0), one(10.0))));
    EXPECT_TRUE(is_identity(colour_slice_maps(a, one(2.0), one(0.0))));
    EXPECT_TRUE(is_identity(colour_slice_maps(a, one(2.0), one(-3.0))));
}

TEST(ColourSliceMaps, RampSamplesTowardTheEmptySideBoundedByItsDistance) {
    const cv::Mat a = row_ramp();
    const auto [map_x, map_y] = colour_slice_maps(a, one(2.0), one(10.0));
    ASSERT_EQ(map_x.size(), a.size());
    // One pixel step measures 0.955 in the distance map. Column 5 is 0.955 from the empty side and
    // samples 4.045; column 7 is 2.865 away, so the travel of 2 is the limit and it samples 5.
    for (int x = 5; x <= 12; ++x) {
        const double d_empty = 0.955 * (x - 4);
        EXPECT_NEAR(map_x.at<float>(2, x), x - std::min(2.0, d_empty), 1e-3) << x;
        EXPECT_NEAR(map_y.at<float>(2, x), 2.0, 1e-5) << x;
    }
    EXPECT_EQ(map_x.at<float>(2, 4), 4.0f);  // empty pixels keep their place
    EXPECT_EQ(map_x.at<float>(2, 2), 2.0f);
}

TEST(SliceColourAlongBand, EmptyBandAnswersTheCallersArray) {
    // Alpha is 0 or 0.99 here, and 0.99 is already outside the band. With no band the input buffer
    // itself comes back, despite the travel of -5.
    cv::Mat a = cv::Mat::zeros(4, 4, CV_32F);
    a.colRange(2, 4).setTo(0.99);
    const cv::Mat fg(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(slice_colour_along_band(fg, a, one(-5.0), one(3.0)).data, fg.data);
}

TEST(SliceColourAlongBand, NegativeTravelAnywhereOrAPositiveAmountSqueezes) {
    const cv::Mat a = row_ramp(9);
    cv::Mat fg(a.size(), CV_32FC3);
    cv::randu(fg, 0.0, 1.0);
    cv::Mat travel = cv::Mat::zeros(a.size(), CV_32F);
    const cv::Mat width(a.size(), CV_32F, cv::Scalar(10.0));
    travel.at<float>(0, 0) = -4.0f;  // outside the band
    const cv::Mat squeezed = slice_colour_along_band(fg, a, travel, width);
    const cv::Mat direct = smooth_colour_squeeze(fg, a, travel, width);
    EXPECT_EQ(cv::norm(squeezed, direct, cv::NORM_INF), 0.0);
    // Without this check the equality above would also hold if both calls left the colours alone.
    EXPECT_GT(cv::norm(squeezed, fg, cv::NORM_INF), 0.0);

    const cv::Mat zero = cv::Mat::zeros(a.size(), CV_32F);
    const cv::Mat by_amount = slice_colour_along_band(fg, a, zero, width, {.amount = 0.5});
    EXPECT_EQ(cv::norm(by_amount, smooth_colour_squeeze(fg, a, zero, width, {.amount = 0.5}), cv::NORM_INF), 0.0);
    // amount 0 with a negative travel: the squeeze, which hands back fg itself.
    EXPECT_EQ(slice_colour_along_band(fg, a, travel, width, {.amount = 0.0}).data, fg.data);
}

TEST(SliceColourAlongBand, SpreadReplacesBandPixelsThroughTheMaps) {
    const cv::Mat a = row_ramp();
    cv::Mat fg(a.size(), CV_8UC3);
    cv::randu(fg, 0, 256);
    cv::Mat fg32;
    fg.convertTo(fg32, CV_32F);

    // 8-bit input comes back as floats on the same 0..255 scale.
    const cv::Mat kept = slice_colour_along_band(fg, a, one(0.0), one(10.0));
    EXPECT_EQ(kept.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(kept, fg32, cv::NORM_INF), 0.0);  // every band pixel samples itself

    const cv::Mat origin = cv::Mat::zeros(a.size(), CV_32F);
    // The given maps replace the ones that the travel of 1 would produce: all zeros send every
    // band pixel to pixel (0, 0).
    const cv::Mat out = slice_colour_along_band(fg, a, one(1.0), one(10.0), {.maps = std::pair{origin, origin}});
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) {
            const bool band = a.at<float>(y, x) > 0.0f && a.at<float>(y, x) < 0.99f;
            EXPECT_EQ(out.at<cv::Vec3f>(y, x), band ? fg32.at<cv::Vec3f>(0, 0) : fg32.at<cv::Vec3f>(y, x)) << y << "," << x;
        }

    // Halfway between two pixels of a row reads their mean; beyond the frame the edge.
    cv::Mat mx(a.size(), CV_32F, cv::Scalar(-3.0)), my = cv::Mat::zeros(a.size(), CV_32F);
    // Column 6 has alpha 0.2, so it is in the band; its sample lies on row 0 between columns 2 and
    // 3.
    mx.at<float>(1, 6) = 2.5f;
    const cv::Mat half = slice_colour_along_band(fg32, a, one(1.0), one(10.0), {.maps = std::pair{mx, my}});
    const cv::Vec3f want = (fg32.at<cv::Vec3f>(0, 2) + fg32.at<cv::Vec3f>(0, 3)) / 2.0f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(half.at<cv::Vec3f>(1, 6)[c], want[c], 1e-3);
    EXPECT_EQ(half.at<cv::Vec3f>(1, 7), fg32.at<cv::Vec3f>(0, 0));
}

TEST(SliceMatteDensity, MovesTheBandAlongItsSlope) {
    const cv::Mat a = row_ramp();
    // A plain assignment would share pixels with a and could not reveal a change made in place.
    const cv::Mat before = a.clone();
    struct Case {
        double travel, shift;
    };
    // The ramp climbs 0.1 per column, so a travel of 2 adds 0.2. At the ends the result is
    // clamped: 0.9 + 0.2 gives 1, and 0.1 - 0.2 gives 0.
    for (const Case& c : {Case{2.0, 0.2}, Case{-2.0, -0.2}, Case{0.0, 0.0}}) {
        const cv::Mat out = slice_matte_density(a, cv::Mat(a.size(), CV_64F, cv::Scalar(c.travel)));
        EXPECT_EQ(out.type(), CV_32F);
        for (int x = 0; x < a.cols; ++x) {
            const float v = a.at<float>(2, x);
            const bool band = v > 0.0f && v < 0.99f;
            const double want = band ? std::clamp(v + c.shift, 0.0, 1.0) : v;
            EXPECT_NEAR(out.at<float>(2, x), want, 1e-6) << c.travel << " col " << x;
        }
    }
    EXPECT_EQ(cv::norm(a, before, cv::NORM_INF), 0.0);

    cv::Mat plateau(7, 7, CV_32F, cv::Scalar(0.5));
    EXPECT_EQ(slice_matte_density(plateau, one(5.0)).at<float>(3, 3), 0.5f);
    cv::Mat hard = cv::Mat::zeros(4, 4, CV_32F);
    hard.colRange(2, 4).setTo(1.0);
    const cv::Mat same = slice_matte_density(hard, one(3.0));
    // Unlike slice_colour_along_band, an empty band here still yields a new buffer, so callers may
    // write to the result.
    EXPECT_NE(same.data, hard.data);
    EXPECT_EQ(cv::norm(same, hard, cv::NORM_INF), 0.0);
}

}  // namespace colour_slice_test
}  // namespace tsy::bordergrow
