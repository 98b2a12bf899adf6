/*
 * Runs compare_mask and copy_of on planes of several sizes and element types, with the thread
 * count set to 1, 3 and 8, and holds each result against a plain serial check. Masks are compared
 * with a per-element test on a float64 copy of the plane, and copies with the bytes of their
 * source. The thread count is OpenCV's global setting, so it is read first and put back at the
 * end.
 */
#include "backend/bordergrow/plane_ops.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

namespace tsy::bordergrow::detail {
namespace {

// A plane large enough to be worked on in bands, and one too small for it, compared and
// copied on several thread counts: the mask is each element's own comparison (NaN in no
// class) and the copy is the plane's clone, whatever the bands.
TEST(PlaneOps, BandsOverTheCoresGiveEachElementsOwnAnswer) {
    const int threads_before = cv::getNumThreads();
    const struct {
        cv::Size size;
        int type;
    } planes[] = {{{1920, 1080}, CV_32F}, {{700, 400}, CV_64F}, {{37, 5}, CV_32F}, {{1001, 333}, CV_16U}};
    for (const int threads : {1, 3, 8}) {
        cv::setNumThreads(threads);
        for (const auto& p : planes) {
            cv::Mat plane(p.size, p.type);
            cv::randu(plane, -0.5, 1.5);
            // NaN fails all four comparisons, so its mask element must be 0 each time; computing
            // le as the inverse of gt would give 1.
            if (p.type == CV_32F) plane.at<float>(p.size.height / 2, 3) = std::numeric_limits<float>::quiet_NaN();
            cv::Mat as_double;
            plane.convertTo(as_double, CV_64F);
            for (const Cmp op : {Cmp::gt, Cmp::ge, Cmp::lt, Cmp::le}) {
                const cv::Mat mask = compare_mask(plane, op, 0.5);
                ASSERT_EQ(mask.type(), CV_8U);
                int wrong = 0;
                for (int r = 0; r < plane.rows; ++r)
                    for (int c = 0; c < plane.cols; ++c) {
                        const double v = as_double.at<double>(r, c);
                        const bool want = op == Cmp::gt ? v > 0.5 : op == Cmp::ge ? v >= 0.5 : op == Cmp::lt ? v < 0.5
                                                                                                              : v <= 0.5;
                        // The mask holds 0 and 1, not the 0 and 255 of OpenCV's own comparisons.
                        wrong += mask.at<uchar>(r, c) != (want ? 1 : 0);
                    }
                EXPECT_EQ(wrong, 0) << p.size << " on " << threads << " threads";
            }
            const cv::Mat colour(p.size, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
            // The third plane is a view without the outer border. Its rows have gaps between them
            // in memory, so a copy taken as one block would be wrong.
            for (const cv::Mat& m : {plane, colour, cv::Mat(plane, cv::Rect(1, 1, p.size.width - 2, p.size.height - 2))}) {
                const cv::Mat copy = copy_of(m);
                ASSERT_EQ(copy.type(), m.type());
                ASSERT_EQ(copy.size(), m.size());
                EXPECT_NE(copy.data, m.data);
                // Comparing bytes lets the NaN match itself, where a comparison by value would
                // count it as a difference.
                int differ = 0;
                for (int r = 0; r < m.rows; ++r)
                    differ += std::memcmp(copy.ptr(r), m.ptr(r), m.cols * m.elemSize()) != 0;
                EXPECT_EQ(differ, 0) << p.size << " on " << threads << " threads";
            }
        }
    }
    EXPECT_TRUE(copy_of(cv::Mat()).empty());
    cv::setNumThreads(threads_before);
}

}  // namespace
}  // namespace tsy::bordergrow::detail
