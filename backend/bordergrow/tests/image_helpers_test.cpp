// The pixel-array helpers: one plane of a matte, colour transfers, gradient length.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/cv_ops.h"
#include "backend/bordergrow/image/validators.h"

namespace tsy {
namespace image_helpers_test {

TEST(OnePlane, APlaneComesBackAsTheSameData) {
    cv::Mat plane(4, 5, CV_32F, cv::Scalar(0.25));
    cv::Mat out = validators::one_plane(plane);
    // Comparing data pointers proves that a two-dimensional input keeps its buffer; equal values
    // alone would also pass for a copy.
    EXPECT_EQ(out.data, plane.data);
    EXPECT_EQ(out.size(), plane.size());
    EXPECT_EQ(out.type(), CV_32F);
}

TEST(OnePlane, AThreeDimensionalArrayWithOneChannelGivesItsPlaneWithoutACopy) {
    const int sizes[] = {3, 4, 1};
    cv::Mat m(3, sizes, CV_8U, cv::Scalar(7));
    // A new Mat is continuous, so indexing past row 0 reaches the rows after it: element 5 = 1 * 4
    // + 1, with 4 columns of one channel.
    m.ptr<uchar>(0)[5] = 200;  // row 1, column 1
    cv::Mat out = validators::one_plane(m);
    // A Mat with more than two dimensions reports rows and cols as -1, so the dimension count is
    // settled before they are read.
    ASSERT_EQ(out.dims, 2);
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.cols, 4);
    EXPECT_EQ(out.channels(), 1);
    EXPECT_EQ(out.data, m.data);
    EXPECT_EQ(out.at<uchar>(1, 1), 200);
}

TEST(OnePlane, WiderImagesGiveTheirAlphaOrFirstChannel) {
    struct Case {
        int channels;
        float expected;  // channel k holds k + 1
    };
    // Since channel k holds k + 1, the expected value tells which channel was picked: two channels
    // give index 1, three give index 0 and four give index 3.
    for (Case c : {Case{2, 2.0f}, Case{3, 1.0f}, Case{4, 4.0f}}) {
        std::vector<cv::Mat> planes;
        for (int k = 0; k < c.channels; ++k) planes.emplace_back(2, 3, CV_32F, cv::Scalar(k + 1));
        cv::Mat img;
        cv::merge(planes, img);
        cv::Mat out = validators::one_plane(img);
        ASSERT_EQ(out.channels(), 1) << c.channels;
        // cv::Size puts the width first, so 2 rows by 3 columns read as (3, 2).
        EXPECT_EQ(out.size(), cv::Size(3, 2));
        EXPECT_FLOAT_EQ(out.at<float>(1, 2), c.expected) << c.channels;
    }
}

TEST(OnePlane, RefusesMoreThanThreeDimensions) {
    const int sizes[] = {2, 2, 2, 2};
    cv::Mat m(4, sizes, CV_32F, cv::Scalar(0));
    EXPECT_THROW(validators::one_plane(m), ValueError);
}

TEST(ColorUtils, TransfersStartWithLinearAndSrgb) {
    // ASSERT leaves the test before a shorter list is indexed, and the lower bound lets more
    // transfers follow the first two.
    ASSERT_GE(color_utils::TRANSFERS.size(), 2u);
    EXPECT_EQ(color_utils::TRANSFERS[0], "linear");
    EXPECT_EQ(color_utils::TRANSFERS[1], "srgb");
}

TEST(ColorUtils, LinearLeavesValuesAsTheyAreInANewArray) {
    cv::Mat v = (cv::Mat_<float>(1, 3) << -0.5f, 0.25f, 3.0f);
    for (auto convert : {&color_utils::to_linear, &color_utils::from_linear}) {
        cv::Mat out = convert(v, "linear");
        // Even though the values do not change, the result must have its own buffer, so that
        // writing into it leaves the input alone.
        EXPECT_NE(out.data, v.data);
        EXPECT_EQ(cv::norm(out, v, cv::NORM_INF), 0.0);
    }
}

TEST(ColorUtils, SrgbCurveIsElementwiseUnclippedAndInvertible) {
    struct Case {
        float encoded;
        float linear;
    };
    // The expected values follow the two branches of the curve: up to 0.04045 the value is divided
    // by 12.92, above it ((v + 0.055) / 1.055) ^ 2.4 applies, which takes 0.5 to about 0.21404.
    const Case cases[] = {
        {0.0f, 0.0f},
        {0.04045f, 0.04045f / 12.92f},
        {0.5f, 0.21404114f},
        {1.0f, 1.0f},
        {-0.1f, -0.1f / 12.92f},                                     // the linear toe continues
        {1.5f, static_cast<float>(std::pow((1.5 + 0.055) / 1.055, 2.4))},  // no clip above 1
    };
    for (const Case& c : cases) {
        // The same value in a colour pixel and on its own converts alike.
        cv::Mat pixel(1, 1, CV_32FC3, cv::Scalar(c.encoded, 0.0, 1.0));
        cv::Mat lin = color_utils::to_linear(pixel, "srgb");
        ASSERT_EQ(lin.type(), CV_32FC3);
        EXPECT_NEAR(lin.at<cv::Vec3f>(0, 0)[0], c.linear, 1e-6) << c.encoded;
        // Channel 2 holds 1, which the curve maps to itself, so a value leaking over from channel
        // 0 would show here.
        EXPECT_FLOAT_EQ(lin.at<cv::Vec3f>(0, 0)[2], 1.0f);
        cv::Mat back = color_utils::from_linear(lin, "srgb");
        // The way back starts from a rounded float32 value, hence a wider tolerance than the
        // forward step has.
        EXPECT_NEAR(back.at<cv::Vec3f>(0, 0)[0], c.encoded, 1e-5) << c.encoded;
    }
}

// A large array is worked on in pieces over the cores: every element still gets the
// curve's value for it alone, whatever its place, in float32 and float64.
TEST(ColorUtils, ALargeArrayGetsEachElementsOwnValue) {
    for (const int depth : {CV_32F, CV_64F}) {
        cv::Mat values(411, 397, CV_MAKETYPE(depth, 3));
        // The fixed seed repeats the same values on each run, and the range reaches below 0 and
        // above 1, where a clip would show.
        cv::RNG(9).fill(values, cv::RNG::UNIFORM, -0.3, 1.7);
        const cv::Mat lin = color_utils::to_linear(values, "srgb");
        // from_linear gets the raw values, not lin, so each direction is held against its own
        // curve and two errors cannot cancel in a round trip.
        const cv::Mat back = color_utils::from_linear(values, "srgb");
        int wrong = 0;
        for (int i = 0; i < static_cast<int>(values.total()) * 3; ++i) {
            // The index i counts single channel values, 397 * 3 = 1191 to a row: i = 1200 is row
            // 1, position 9.
            const int r = i / (values.cols * 3), c = i % (values.cols * 3);
            if (depth == CV_32F) {
                const float v = values.ptr<float>(r)[c];
                // The comparison has no tolerance: the array result must equal the one-value
                // function bit for bit.
                wrong += lin.ptr<float>(r)[c] != color_utils::srgb_to_linear_value(v);
                wrong += back.ptr<float>(r)[c] != color_utils::srgb_from_linear_value(v);
            } else {
                // For float64 the reference is the same conversion run on a 1 x 1 array, which
                // cannot be split into pieces.
                const cv::Mat one = (cv::Mat_<double>(1, 1) << values.ptr<double>(r)[c]);
                wrong += lin.ptr<double>(r)[c] != color_utils::to_linear(one, "srgb").at<double>(0, 0);
                wrong += back.ptr<double>(r)[c] != color_utils::from_linear(one, "srgb").at<double>(0, 0);
            }
        }
        EXPECT_EQ(wrong, 0) << depth;
    }
}

TEST(ColorUtils, UnknownTransferIsRefused) {
    cv::Mat v(1, 1, CV_32F, cv::Scalar(0.5));
    try {
        color_utils::to_linear(v, "rec709");
        // FAIL ends the test when the call returns normally; without it a missing exception would
        // pass unnoticed.
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "unknown transfer 'rec709' (known: ('linear', 'srgb'))");
    }
    // Names are matched with their case, so "SRGB" is unknown although "srgb" is listed.
    EXPECT_THROW(color_utils::from_linear(v, "SRGB"), ValueError);
}

TEST(CvOps, MagnitudeIsTheExactLength) {
    // The first three pairs have whole-number lengths, 5, 0 and 13 (from 5, 12, 13 with a negative
    // part), so they can be compared exactly.
    cv::Mat x = (cv::Mat_<float>(1, 4) << 3.0f, 0.0f, -5.0f, 1e-20f);
    cv::Mat y = (cv::Mat_<float>(1, 4) << 4.0f, 0.0f, 12.0f, 0.0f);
    cv::Mat m = cv_ops::magnitude(x, y);
    ASSERT_EQ(m.type(), CV_32F);
    EXPECT_EQ(m.at<float>(0, 0), 5.0f);
    EXPECT_EQ(m.at<float>(0, 1), 0.0f);
    EXPECT_EQ(m.at<float>(0, 2), 13.0f);
    // Four columns against three are refused rather than cut or repeated to fit.
    EXPECT_THROW(cv_ops::magnitude(x, cv::Mat(1, 3, CV_32F)), ValueError);
}

}  // namespace image_helpers_test
}  // namespace tsy
