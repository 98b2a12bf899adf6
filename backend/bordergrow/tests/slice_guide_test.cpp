// The slice travel of the edge-shift dial and the colour slice guide.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"
#include "backend/bordergrow/squeeze/slice_guide.h"

namespace tsy::bordergrow {
namespace slice_guide_test {

// A 1x1 float map. The guide tests pass it next to a 30x40 matte, so colour_slice_guide has to
// take a single element as the value for the whole picture.
cv::Mat one(double v) { return cv::Mat(1, 1, CV_32F, cv::Scalar(v)); }

// The expected travel is the dial, held to -1..0, times the width left above the grid band, never
// below zero. Width 10 at dial -0.5 gives -0.5 * (10 - 1.91), about -4.045. A dial of -3 acts as
// -1, 0.7 acts as 0, and a width of 1.5 lies inside the band and gives 0.
TEST(SliceTravel, DialTimesTheReachBeyondTheGridBand) {
    const float grid = static_cast<float>(detail::GRID_BAND_PX);
    struct Case {
        double width, dial;
        float travel;
    };
    for (const Case& c : {Case{10.0, 0.0, 0.0f}, Case{10.0, 0.7, 0.0f}, Case{10.0, -1.0, -(10.0f - grid)},
                          Case{10.0, -3.0, -(10.0f - grid)}, Case{10.0, -0.5, -0.5f * (10.0f - grid)},
                          Case{3.0, -0.5, -0.5f * (3.0f - grid)}, Case{1.5, -1.0, 0.0f}, Case{1.0, -0.8, 0.0f}}) {
        EXPECT_FLOAT_EQ(slice_travel(c.width, c.dial), c.travel) << c.width << " " << c.dial;
        cv::Mat width(2, 3, CV_64F, cv::Scalar(c.width));
        const cv::Mat map = slice_travel(width, c.dial);
        // The map went in as CV_64F and must come out as CV_32F. This is an ASSERT because
        // at<float> on another depth would read the wrong bytes.
        ASSERT_EQ(map.type(), CV_32F);
        EXPECT_FLOAT_EQ(map.at<float>(1, 2), c.travel);
    }
    const cv::Mat width(2, 2, CV_32F, cv::Scalar(1.0));
    const cv::Mat zero = slice_travel(width, 0.0);
    // Even when nothing moves, the result needs its own buffer; if it shared the input's, writing
    // to it would change the caller's widths.
    EXPECT_NE(zero.data, width.data);
    EXPECT_EQ(width.at<float>(0, 0), 1.0f);
}

// A solid square with a square hole, and a wisp beside it.
cv::Mat ring_and_wisp() {
    // The square covers rows and columns 4 to 23 and the hole 10 to 17, leaving a rim 6 pixels
    // wide. The wisp covers columns 30 to 34 and rows 10 to 14 and never exceeds 0.4.
    cv::Mat a = cv::Mat::zeros(30, 40, CV_32F);
    a(cv::Rect(4, 4, 20, 20)).setTo(1.0);
    a(cv::Rect(10, 10, 8, 8)).setTo(0.0);
    a(cv::Rect(30, 10, 5, 5)).setTo(0.4);
    return a;
}

TEST(ColourSliceGuide, VisibleExtentOutlinesHolesToo) {
    const cv::Mat a = ring_and_wisp();
    for (const SliceGuideOptions& options : {SliceGuideOptions{}, SliceGuideOptions{.amount = 0.0}}) {
        const cv::Mat guide = colour_slice_guide(a, one(0.0), one(5.0), options);
        ASSERT_EQ(guide.type(), CV_8U);
        ASSERT_EQ(guide.size(), a.size());
        EXPECT_GT(guide.at<uchar>(4, 14), 0);   // outer boundary
        // Indices are row, then column. Row 9 is the last solid row above the hole, so the outline
        // is expected on the solid side of the boundary.
        EXPECT_GT(guide.at<uchar>(9, 14), 0);   // the hole's boundary
        EXPECT_GT(guide.at<uchar>(10, 30), 0);  // the wisp is visible
        EXPECT_EQ(guide.at<uchar>(14, 14), 0);  // inside the hole
        EXPECT_EQ(guide.at<uchar>(28, 2), 0);
    }
    EXPECT_EQ(cv::countNonZero(colour_slice_guide(cv::Mat::zeros(8, 8, CV_32F), one(0.0), one(5.0))), 0);
}

TEST(ColourSliceGuide, SqueezeOutlinesDonorsOfCoredSubjectsOnly) {
    const cv::Mat a = ring_and_wisp();
    // Either a non-zero amount or a negative travel is enough to leave the visible-extent outline,
    // so each pair sets just one of them.
    for (const auto& [travel, options] : {std::pair{one(0.0), SliceGuideOptions{.amount = 0.4}},
                                          std::pair{one(-2.0), SliceGuideOptions{.amount = 0.0}}}) {
        const cv::Mat guide = colour_slice_guide(a, travel, one(5.0), options);
        // Ensures the next check is not met merely by an empty guide.
        EXPECT_GT(cv::countNonZero(guide), 0);
        // The rectangle is the wisp with a margin of 2 pixels on each side, still clear of the
        // square, which ends at column 23.
        EXPECT_EQ(cv::countNonZero(guide(cv::Rect(28, 8, 9, 9))), 0);  // the wisp has no core
    }
}

}  // namespace slice_guide_test
}  // namespace tsy::bordergrow
