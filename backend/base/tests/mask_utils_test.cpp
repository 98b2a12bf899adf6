// The mask clean-up steps and the one mask reader.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/base/tests/support.h"

namespace mask_utils_test {

namespace mu = tsy::mask_utils;

// A 20 × 20 mask: a 10 × 10 square at (5, 5) with a 2 × 2 hole, a lone 1-pixel speck at
// (1, 18), and a 3-pixel blob on the left edge.
cv::Mat fixture() {
    // Rect takes x before y, while at() takes the row before the column: the speck lies in row 1,
    // column 18, and the edge blob covers rows 12 to 14 of column 0.
    cv::Mat m(20, 20, CV_8UC1, cv::Scalar(0));
    m(cv::Rect(5, 5, 10, 10)).setTo(255);
    m(cv::Rect(9, 9, 2, 2)).setTo(0);
    m.at<uchar>(1, 18) = 255;
    m(cv::Rect(0, 12, 1, 3)).setTo(255);
    return m;
}

// Runs the same picture through each clean-up step alone and reads one pixel inside each feature,
// plus one in the body that must survive every step.
TEST(MaskUtils, CleanUpRemovesSpecksFillsHolesAndClearsTheEdge) {
    const cv::Mat m = fixture();
    struct Case {
        const char* label;
        int holes, dots, border;
        bool fill_all;
        int hole_px, speck, edge_blob;  // expected values at (9, 9), (1, 18), (12, 0)
    };
    // Both size limits are exclusive. The hole has 4 pixels, so a limit of 4 leaves it and 5 fills
    // it; the speck of 1 goes at a limit of 2, while the blob of 3 needs 4. Zero switches a step
    // off.
    const Case cases[] = {
        {"nothing but the binarising", 0, 0, 0, false, 0, 255, 255},
        {"specks under 2 pixels go", 0, 2, 0, false, 0, 0, 255},
        {"specks under 4 pixels go, edge ones too", 0, 4, 0, false, 0, 0, 0},
        {"holes under 5 pixels fill", 5, 0, 0, false, 255, 255, 255},
        {"holes under 4 pixels stay", 4, 0, 0, false, 0, 255, 255},
        {"every enclosed hole fills", 0, 0, 0, true, 255, 255, 255},
        {"a border of 1 clears the edge", 0, 0, 1, false, 0, 255, 0},
    };
    for (const auto& c : cases) {
        const cv::Mat out = mu::apply_input_mask_preprocess(m, c.holes, c.dots, c.border, c.fill_all);
        EXPECT_EQ(out.at<uchar>(9, 9), c.hole_px) << c.label;
        EXPECT_EQ(out.at<uchar>(1, 18), c.speck) << c.label;
        EXPECT_EQ(out.at<uchar>(12, 0), c.edge_blob) << c.label;
        EXPECT_EQ(out.at<uchar>(6, 6), 255) << c.label;  // the body stays
    }
    // The frame's own background (it touches the edge) is never a hole.
    EXPECT_EQ(mu::apply_input_mask_preprocess(m, 1000, 0, 0, true).at<uchar>(0, 0), 0);
}

TEST(MaskUtils, PoliciesAndMorphology) {
    // The values sit near both ends and around the middle, where the policies differ.
    cv::Mat soft(1, 5, CV_8UC1);
    const uchar values[] = {1, 100, 128, 200, 254};
    for (int i = 0; i < 5; ++i) soft.at<uchar>(0, i) = values[i];
    auto row = [](const cv::Mat& m) {
        std::vector<int> v;
        for (int c = 0; c < m.cols; ++c) v.push_back(m.at<uchar>(0, c));
        return v;
    };
    // The binary cut lies between 100 and 128: 100 falls to 0 and 128 rises to 255.
    EXPECT_EQ(row(mu::apply_vuro_vared_mask_policy(soft, "binary")), (std::vector<int>{0, 0, 255, 255, 255}));
    EXPECT_EQ(row(mu::apply_vuro_vared_mask_policy(soft, "soft")), (std::vector<int>{1, 100, 128, 200, 254}));
    // The automatic policy snaps only the near-extremes, 1 to 0 and 254 to 255, and keeps the soft
    // values between them.
    EXPECT_EQ(row(mu::apply_vuro_vared_mask_policy(soft, "auto")), (std::vector<int>{0, 100, 128, 200, 255}));
    // An empty policy name acts as "auto".
    EXPECT_EQ(row(mu::apply_vuro_vared_mask_policy(soft, "")), row(mu::apply_vuro_vared_mask_policy(soft, "auto")));
    EXPECT_EQ(mu::VURO_VARED_MASK_POLICIES().count("binary"), 1u);

    cv::Mat square(21, 21, CV_8UC1, cv::Scalar(0));
    square(cv::Rect(5, 5, 11, 11)).setTo(255);
    EXPECT_EQ(cv::countNonZero(mu::apply_mask_morph(square, 0, 0)), 121);
    // Eroding by 2 takes two pixels from each side: 11 - 4 = 7, and 7 × 7 = 49.
    EXPECT_EQ(cv::countNonZero(mu::apply_mask_morph(square, 2, 0)), 49);   // 7 × 7 left
    // Dilating first and eroding afterwards could never end below the original 121 pixels, so a
    // smaller area proves the order; the square does not get all its pixels back.
    EXPECT_LT(cv::countNonZero(mu::apply_mask_morph(square, 2, 2)), 121);  // erode first, then dilate
    EXPECT_GT(cv::countNonZero(mu::apply_mask_morph(square, 0, 2)), 121);
    // A picture with three channels is refused rather than converted.
    EXPECT_THROW(mu::apply_mask_morph(cv::Mat(2, 2, CV_8UC3), 1, 1), tsy::ValueError);
}

// Writes one-pixel pictures of different depths and channel counts, and checks which value the
// reader takes as the mask from each.
TEST(FrameIo, MaskFilesOfEveryFormReadAsOneByteChannel) {
    tsy::testing::TempDir tmp{"masks"};
    struct Case {
        const char* file;
        cv::Mat picture;
        int expected;  // the value read at (0, 0)
    };
    // OpenCV orders the channels blue, green, red, alpha, so 77 is the alpha here.
    cv::Mat rgba(1, 1, CV_8UC4, cv::Scalar(10, 20, 30, 77));
    cv::Mat opaque(1, 1, CV_8UC4, cv::Scalar(10, 200, 30, 255));
    // Sixteen-bit values are scaled down, 65535 to 255. Alpha is used when it carries something,
    // but a fully opaque one is passed over for the colours. The colour result is not a weighted
    // grey: (10, 240, 30) would then give about 151, not 240.
    const Case cases[] = {
        {"grey.png", cv::Mat(1, 1, CV_8UC1, cv::Scalar(200)), 200},
        {"deep.png", cv::Mat(1, 1, CV_16UC1, cv::Scalar(65535)), 255},
        {"colour.png", cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 240, 30)), 240},
        {"alpha.png", rgba, 77},
        {"opaque.png", opaque, 200},
    };
    for (const auto& c : cases) {
        const auto path = (tmp / c.file).string();
        ASSERT_TRUE(cv::imwrite(path, c.picture)) << c.file;
        const auto mask = tsy::frame_io::read_mask_u8(path);
        ASSERT_TRUE(mask) << c.file;
        EXPECT_EQ(mask->type(), CV_8UC1) << c.file;
        EXPECT_EQ(mask->at<uchar>(0, 0), c.expected) << c.file;
    }
    // A missing file and an undecodable one both come back as an empty result, not as an
    // exception, so callers must test it before use.
    EXPECT_FALSE(tsy::frame_io::read_mask_u8((tmp / "missing.png").string()));
    tsy::testing::write_file(tmp / "broken.png", "not a picture");
    EXPECT_FALSE(tsy::frame_io::read_mask_u8((tmp / "broken.png").string()));
}

}  // namespace mask_utils_test
