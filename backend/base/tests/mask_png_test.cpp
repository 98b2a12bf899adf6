// Mask PNGs: every picture of a table (sizes from one pixel to HD, runs at and around the
// longest match, noise, parts of larger pictures) reads back sample for sample through the
// image library's PNG reader and the program's own, and a mask's file stays about the size
// the library's writer makes of it.
#include "backend/base/clip/mask_png.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/plate_codecs.h"
#include "backend/base/core/errors.h"

namespace mask_png_test {

namespace {

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

cv::Mat ellipses(cv::Size size, int count) {
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    for (int k = 0; k < count; ++k)
        cv::ellipse(m, {size.width * (2 * k + 1) / (2 * count), size.height / 2},
                    {std::max(1, size.width / (3 * count)), std::max(1, size.height / 4)}, 15 * k, 0, 360,
                    cv::Scalar(255), cv::FILLED);
    return m;
}

cv::Mat noise(cv::Size size, bool binary) {
    cv::Mat m(size, CV_8U);
    cv::RNG rng(17);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    if (binary) cv::threshold(m, m, 127, 255, cv::THRESH_BINARY);
    return m;
}

// A row of runs of 0 and 255 whose lengths step through `lengths`, repeated on every row.
cv::Mat runs(const std::vector<int>& lengths, int rows) {
    int width = 0;
    for (const int l : lengths) width += l;
    cv::Mat m = cv::Mat::zeros(rows, width, CV_8U);
    int x = 0;
    for (std::size_t i = 0; i < lengths.size(); x += lengths[i++])
        if (i % 2) m(cv::Rect(x, 0, lengths[i], rows)).setTo(255);
    return m;
}

}  // namespace

TEST(MaskPng, EveryPictureReadsBackAsItWasThroughEitherReaderAndAMaskStaysAboutTheLibrarysSize) {
    struct Case {
        std::string name;
        std::function<cv::Mat()> picture;
        bool mask;  // a mask's file stays within a tenth of the library's (and 64 bytes)
    };
    const cv::Mat big = ellipses({300, 200}, 3);
    const std::vector<Case> cases{
        {"one pixel", [] { return cv::Mat(1, 1, CV_8U, cv::Scalar(255)); }, false},
        {"one column", [] { return ellipses({1, 40}, 1); }, false},
        {"one row", [] { return ellipses({40, 1}, 1); }, false},
        {"empty HD mask", [] { return cv::Mat::zeros(1080, 1920, CV_8U); }, true},
        {"full HD mask", [] { return cv::Mat(1080, 1920, CV_8U, cv::Scalar(255)); }, true},
        {"sixteen members on HD", [] { return ellipses({1920, 1080}, 16); }, true},
        {"one member on an odd size", [] { return ellipses({641, 359}, 1); }, true},
        {"runs around the longest match", [] { return runs({1, 2, 3, 4, 257, 258, 259, 260, 261, 516, 517, 3}, 5); }, false},
        {"binary noise", [] { return noise({257, 131}, true); }, false},
        {"grey noise", [] { return noise({640, 360}, false); }, false},
        {"soft edges", [&] { cv::Mat m; cv::GaussianBlur(ellipses({320, 240}, 2), m, {0, 0}, 6); return m; }, false},
        {"a part of a larger picture", [&] { return big(cv::Rect(37, 21, 150, 101)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat picture = c.picture();
        const std::string png = tsy::mask_png::encode(picture);
        const std::vector<uchar> bytes(png.begin(), png.end());
        EXPECT_TRUE(same(cv::imdecode(bytes, cv::IMREAD_UNCHANGED), picture)) << "the library's reader";
        const std::optional<cv::Mat> own = tsy::plate_codecs::decode_plain_png(png, cv::IMREAD_UNCHANGED);
        ASSERT_TRUE(own) << "the program's own reader takes it";
        EXPECT_TRUE(same(*own, picture)) << "the program's own reader";
        EXPECT_EQ(tsy::mask_png::encode(picture), png) << "the same picture, the same file";
        if (c.mask) {
            std::vector<uchar> library;
            ASSERT_TRUE(cv::imencode(".png", picture, library));
            EXPECT_LE(png.size(), library.size() + library.size() / 10 + 64);
        }
    }
}

TEST(MaskPng, OnlyAnEightBitOneChannelPictureIsTaken) {
    for (const cv::Mat& wrong : {cv::Mat(), cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), cv::Mat(4, 4, CV_16U, cv::Scalar(0)),
                                 cv::Mat(4, 4, CV_32F, cv::Scalar(0))})
        EXPECT_THROW(tsy::mask_png::encode(wrong), tsy::ValueError);
}

}  // namespace mask_png_test
