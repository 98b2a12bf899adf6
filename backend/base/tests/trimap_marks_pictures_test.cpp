// The picture side of the trimap marks: kept trimaps, painting, carried background, the
// seam, reading alphas back, the local margin and the changed-area merge.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/base/tests/support.h"

namespace trimap_marks_pictures_test {

namespace tm = tsy::trimap_marks;
namespace lab = tsy::mematte_trimap;

// Builds a marks map from rectangles and the mark code each one holds. cv::Size is width then
// height, so the default is 8 rows by 10 columns, the shape of the trimaps below. Strokes are set
// in order, so a later one overwrites an earlier one where they overlap, and a rectangle reaching
// outside the map makes OpenCV throw.
cv::Mat marks_of(std::initializer_list<std::pair<cv::Rect, int>> strokes, cv::Size size = {10, 8}) {
    cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
    for (const auto& [r, v] : strokes) m(r).setTo(v);
    return m;
}

TEST(TrimapMarksPictures, PaintsCountsAndSettles) {
    const cv::Mat trimap(8, 10, CV_8UC1, cv::Scalar(lab::UNKNOWN));
    const cv::Mat marks = marks_of({{{0, 0, 2, 2}, tm::MARK_FOREGROUND},
                                    {{5, 0, 1, 3}, tm::MARK_BACKGROUND},
                                    {{8, 6, 2, 2}, tm::MARK_CARRIED_BACKGROUND},
                                    {{4, 5, 1, 1}, tm::MARK_UNKNOWN}});
    const cv::Mat painted = tm::apply_marks_map(trimap, marks);
    // at() takes row then column while cv::Rect takes x then y, so (2, 5) is the lowest pixel of
    // the one-wide background stroke and (7, 9) the far corner of the carried one.
    EXPECT_EQ(painted.at<uchar>(1, 1), lab::FOREGROUND);
    EXPECT_EQ(painted.at<uchar>(2, 5), lab::BACKGROUND);
    EXPECT_EQ(painted.at<uchar>(7, 9), lab::BACKGROUND);
    EXPECT_EQ(painted.at<uchar>(5, 4), lab::UNKNOWN);
    EXPECT_EQ(trimap.at<uchar>(1, 1), lab::UNKNOWN);  // the input stays
    // Carried background counts as plain background: 1x3 pixels plus 2x2 pixels give the 7 under
    // "bg".
    const auto counts = tm::painted_pixels(marks);
    EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::int64_t>>{{"fg", 4}, {"bg", 7}, {"unknown", 1}}));
    EXPECT_THROW(tm::apply_marks_map(trimap, cv::Mat::zeros(3, 3, CV_8UC1)), tsy::ValueError);

    // Carried background: background, except where this frame's mask holds the object.
    cv::Mat known = cv::Mat::zeros(8, 10, CV_8UC1);
    // One pixel of the 2x2 carried stroke, its corner at row 7, column 9, is held by the object;
    // the other three stay free.
    known(cv::Rect(9, 7, 1, 1)).setTo(1);
    const cv::Mat settled = tm::settle_carried_background(marks, trimap, known);
    EXPECT_EQ(settled.at<uchar>(6, 8), tm::MARK_BACKGROUND);
    EXPECT_EQ(settled.at<uchar>(7, 9), tm::MARK_UNKNOWN);
    // With neither a trimap nor a mask nothing can contradict the carried mark, so even that
    // corner settles as background.
    EXPECT_EQ(tm::settle_carried_background(marks, std::nullopt, std::nullopt).at<uchar>(7, 9), tm::MARK_BACKGROUND);
}

TEST(TrimapMarksPictures, SoftensOnlyAtPaintedSeams) {
    cv::Mat alpha = cv::Mat::zeros(8, 10, CV_32F);
    alpha(cv::Rect(0, 0, 5, 8)).setTo(1.0);
    const cv::Mat trimap(8, 10, CV_8UC1, cv::Scalar(lab::UNKNOWN));
    // No marks and an all-zero marks map must both give the alpha back exactly, hence a largest
    // difference of 0 and no tolerance.
    EXPECT_EQ(cv::norm(tm::soften_seam(alpha, trimap, std::nullopt), alpha, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(tm::soften_seam(alpha, trimap, cv::Mat::zeros(8, 10, CV_8UC1)), alpha, cv::NORM_INF), 0.0);
    // The stroke covers columns 0 to 4, just where alpha is 1, so the painted seam and the hard
    // alpha edge both lie between columns 4 and 5. Softening has to change both sides of it, yet
    // column 9 stays exactly 0, so its reach is bounded.
    const cv::Mat soft = tm::soften_seam(alpha, trimap, marks_of({{{0, 0, 5, 8}, tm::MARK_FOREGROUND}}));
    EXPECT_GT(soft.at<float>(4, 5), 0.0f);   // just outside the stroke
    EXPECT_LT(soft.at<float>(4, 4), 1.0f);   // just inside
    EXPECT_EQ(soft.at<float>(4, 9), 0.0f);   // far from it
}

TEST(TrimapMarksPictures, KeptTrimapsAndAlphasReadBack) {
    tsy::testing::TempDir tmp{"marks-pictures"};
    cv::imwrite((tmp / "t.png").string(), cv::Mat(8, 10, CV_8UC1, cv::Scalar(128)));
    // The expected size is height then width. The same numbers swapped count as a mismatch, which
    // gives no trimap instead of a resized one.
    EXPECT_TRUE(tm::read_kept_trimap(tmp / "t.png", {8, 10}));
    EXPECT_FALSE(tm::read_kept_trimap(tmp / "t.png", {10, 8}));
    EXPECT_FALSE(tm::read_kept_trimap(tmp / "none.png", {8, 10}));
    tsy::testing::write_file(tmp / "junk.png", "junk");
    EXPECT_FALSE(tm::read_kept_trimap(tmp / "junk.png", {8, 10}));
    EXPECT_FALSE(tm::read_marks_map(tmp / "junk.png"));
    cv::imwrite((tmp / "a16.png").string(), cv::Mat(2, 2, CV_16UC1, cv::Scalar(65535)));
    cv::imwrite((tmp / "a8.png").string(), cv::Mat(2, 2, CV_8UC1, cv::Scalar(51)));
    // Alphas are scaled by the full range of their own bit depth: 65535 / 65535 is 1.0 and 51 /
    // 255 is 0.2.
    EXPECT_FLOAT_EQ(tm::read_alpha_frame(tmp / "a16.png")->at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(tm::read_alpha_frame(tmp / "a8.png")->at<float>(0, 0), 0.2f);
    EXPECT_FALSE(tm::read_alpha_frame(tmp / "none.png"));
}

TEST(TrimapMarksPictures, MergesOnlyWhereTheTrimapChanged) {
    // A missing or negative margin becomes 0, halves round to the even neighbour (2.5 to 2, 3.5 to
    // 4), and a huge one is capped at 10, the longer side of the 8 by 10 frame.
    const std::vector<std::pair<std::optional<double>, int>> margins = {
        {std::nullopt, 0}, {-3.0, 0}, {2.5, 2}, {3.5, 4}, {1e9, 10}};
    for (const auto& [given, want] : margins) EXPECT_EQ(tm::local_margin_pixels(given, {8, 10}), want);

    const cv::Mat old_alpha(8, 10, CV_32F, cv::Scalar(0.25));
    const cv::Mat new_alpha(8, 10, CV_32F, cv::Scalar(0.75));
    cv::Mat under(8, 10, CV_8UC1, cv::Scalar(lab::UNKNOWN));
    cv::Mat trimap = under.clone();
    trimap.at<uchar>(4, 5) = lab::FOREGROUND;
    // 0.25 and 0.75 are exact in floating point, so counting pixels equal to 0.75f counts those
    // taken from the new alpha. The trimaps differ in one pixel, and margin 0 takes that pixel
    // alone.
    const cv::Mat exact = tm::paste_where_changed(new_alpha, old_alpha, trimap, under, 0);
    EXPECT_EQ(cv::countNonZero(exact == 0.75f), 1);
    const cv::Mat grown = tm::paste_where_changed(new_alpha, old_alpha, trimap, under, 1);
    EXPECT_EQ(cv::countNonZero(grown == 0.75f), 5);  // the pixel and its four neighbours
    EXPECT_FLOAT_EQ(grown.at<float>(0, 0), 0.25f);
    EXPECT_THROW(tm::paste_where_changed(new_alpha, cv::Mat(2, 2, CV_32F), trimap, under, 0), tsy::ValueError);
}

}  // namespace trimap_marks_pictures_test
