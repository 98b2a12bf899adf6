// Backdrop pictures from a file or from a folder of numbered frames, and their fitting.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "backend/bordergrow/preview/backdrop.h"

namespace tsy::bordergrow {
namespace backdrop_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A 2 x 2 PNG whose red channel holds `code`, so that the chosen file shows in the value.
// It is PNG data whatever the name, so a file that the folder rules should skip would
// still read if they took it.
void write_marked(const fs::path& path, int code) {
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 0, code)), bytes));
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// The red code value of the picture that load_backdrop chose, or -1 for none.
int chosen(const std::optional<fs::path>& path, std::optional<double> frame = std::nullopt) {
    const auto picture = load_backdrop(path, frame);
    if (!picture) return -1;
    EXPECT_EQ(picture->type(), CV_32FC3);
    return cvRound(picture->at<cv::Vec3f>(0, 0)[0] * 255.0f);
}

TEST(LoadBackdrop, NothingToShow) {
    TempDir tmp;
    EXPECT_EQ(chosen(std::nullopt), -1);
    EXPECT_EQ(chosen(fs::path()), -1);
    EXPECT_EQ(chosen(tmp / "missing.png"), -1);
    EXPECT_EQ(chosen(tmp / "missing"), -1);

    // Frames of other formats, sub-folders named like frames, names that only look like PNGs.
    write_marked(tmp / "other" / "bg.1001.tif", 10);
    write_marked(tmp / "other" / "bg.1002.exr", 14);
    write_marked(tmp / "other" / "bg.1003.png.bak", 11);
    write_marked(tmp / "other" / "bg.1004.png.", 12);
    write_marked(tmp / "other" / ".png", 13);
    fs::create_directories(tmp / "other" / "sub.1001.png");
    EXPECT_EQ(chosen(tmp / "other", 1001), -1);
    fs::create_directories(tmp / "folders" / "a.png");
    EXPECT_EQ(chosen(tmp / "folders"), -1);
}

TEST(LoadBackdrop, FolderFrameMatchesTheNumberOrFallsBackToTheFirst) {
    TempDir tmp;
    for (int n = 1001; n <= 1010; ++n) write_marked(tmp / "bg" / fmt::format("bg.{}.png", n), n - 1000);
    write_file(tmp / "bg" / "readme.1005.txt", "not a frame");
    struct Case {
        std::optional<double> frame;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{1005, 5}, {1005.7, 5}, {2000, 1}, {std::nullopt, 1}, {1010, 10}})
        EXPECT_EQ(chosen((tmp / "bg").string(), c.frame), c.expected) << (c.frame ? *c.frame : -1);
    EXPECT_THROW(load_backdrop(tmp / "bg", std::nan("")), ValueError);
}

TEST(LoadBackdrop, FolderRulesForNamesLinksAndTies) {
    TempDir tmp;
    write_marked(tmp / "up" / "BG.1001.JPG", 200);
    EXPECT_EQ(chosen(tmp / "up", 1001), 200);

    // Byte order: upper case before lower case; of two files with one number the first wins.
    write_marked(tmp / "tie" / "b.0007.png", 2);
    write_marked(tmp / "tie" / "a.7.png", 1);
    write_marked(tmp / "tie" / "Z.9.png", 3);
    EXPECT_EQ(chosen(tmp / "tie", 7), 1);
    EXPECT_EQ(chosen(tmp / "tie"), 3);

    // A link to a file counts as a file.
    write_marked(tmp / "elsewhere" / "real.png", 42);
    fs::create_directories(tmp / "linked");
    fs::create_symlink(tmp / "elsewhere" / "real.png", tmp / "linked" / "bg.1001.png");
    fs::create_symlink(tmp / "nowhere.png", tmp / "linked" / "bg.1000.png");
    EXPECT_EQ(chosen(tmp / "linked"), 42);
}

TEST(LoadBackdrop, ADirectFileIsReadWhateverItsExtension) {
    TempDir tmp;
    write_marked(tmp / "plate.bmp", 77);
    EXPECT_EQ(chosen(tmp / "plate.bmp", 1234), 77);
    // A float picture keeps its values instead of going black.
    const std::vector<int> uncompressed{cv::IMWRITE_TIFF_COMPRESSION, 1};  // the float default is lossy
    ASSERT_TRUE(cv::imwrite((tmp / "plate.tif").string(), cv::Mat(3, 2, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75)),
                            uncompressed));
    const auto tiff = load_backdrop(tmp / "plate.tif");
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->at<cv::Vec3f>(2, 1), cv::Vec3f(0.75f, 0.5f, 0.25f));
    write_file(tmp / "fake.png", "no picture here");
    EXPECT_EQ(chosen(tmp / "fake.png"), -1);
    // One- and four-channel sources come back with three channels.
    ASSERT_TRUE(cv::imwrite((tmp / "grey.png").string(), cv::Mat(2, 2, CV_8U, cv::Scalar(9))));
    ASSERT_TRUE(cv::imwrite((tmp / "rgba.png").string(), cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 9, 255))));
    EXPECT_EQ(chosen(tmp / "grey.png"), 9);
    EXPECT_EQ(chosen(tmp / "rgba.png"), 9);
}

TEST(ResizeBackdrop, ClampsWithoutRescaling) {
    cv::Mat values(2, 2, CV_64FC4, cv::Scalar(-0.2, 1.5, 0.5, 9.0));
    const cv::Mat same = resize_backdrop(values, {2, 2});
    ASSERT_EQ(same.type(), CV_32FC3);
    EXPECT_EQ(same.at<cv::Vec3f>(1, 1), cv::Vec3f(0.0f, 1.0f, 0.5f));
    EXPECT_EQ(values.at<cv::Vec4d>(0, 0)[0], -0.2);  // the input is left alone

    cv::Mat codes(2, 2, CV_8UC3, cv::Scalar(0, 1, 255));
    EXPECT_EQ(resize_backdrop(codes, {2, 2}).at<cv::Vec3f>(0, 1), cv::Vec3f(0.0f, 1.0f, 1.0f));
    const cv::Mat fitted = resize_backdrop(codes, {2.9, 2.2});  // truncated: no resampling
    EXPECT_EQ(fitted.size(), cv::Size(2, 2));
    EXPECT_THROW(resize_backdrop(cv::Mat(2, 2, CV_32FC2), {2, 2}), ValueError);
}

TEST(ResizeBackdrop, StretchesByAreaAveraging) {
    cv::Mat big(1080, 1920, CV_32FC3);
    cv::randu(big, 0.0, 1.0);
    const cv::Mat half = resize_backdrop(big, {540, 960});
    ASSERT_EQ(half.size(), cv::Size(960, 540));
    ASSERT_EQ(half.type(), CV_32FC3);
    const cv::Vec3f expected =
        (big.at<cv::Vec3f>(20, 30) + big.at<cv::Vec3f>(20, 31) + big.at<cv::Vec3f>(21, 30) + big.at<cv::Vec3f>(21, 31)) /
        4.0f;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(half.at<cv::Vec3f>(10, 15)[k], expected[k], 1e-6);

    // Another aspect ratio is stretched to exactly the shape, neither cropped nor padded.
    cv::Mat halves(4, 4, CV_32FC3, cv::Scalar::all(0.0));
    halves(cv::Rect(2, 0, 2, 4)).setTo(cv::Scalar::all(1.0));
    const cv::Mat wide = resize_backdrop(halves, {2, 8});
    ASSERT_EQ(wide.size(), cv::Size(8, 2));
    EXPECT_EQ(wide.at<cv::Vec3f>(0, 0)[0], 0.0f);
    EXPECT_EQ(wide.at<cv::Vec3f>(1, 7)[0], 1.0f);
    cv::Mat area;
    cv::resize(halves, area, cv::Size(8, 2), 0, 0, cv::INTER_AREA);
    EXPECT_EQ(cv::norm(wide, area, cv::NORM_INF), 0.0);
}

}  // namespace backdrop_test
}  // namespace tsy::bordergrow
