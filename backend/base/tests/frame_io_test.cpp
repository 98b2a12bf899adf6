#include "backend/base/clip/frame_io.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace frame_io_test {

namespace fs = std::filesystem;
namespace fio = tsy::frame_io;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(FrameIo, PngBitDepthFromTheHeader) {
    TempDir tmp;
    cv::imwrite((tmp / "8.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite((tmp / "16.png").string(), cv::Mat(2, 2, CV_16UC1, cv::Scalar(40000)));
    EXPECT_EQ(fio::png_file_bit_depth(tmp / "8.png"), 8);
    EXPECT_EQ(fio::png_file_bit_depth(tmp / "16.png"), 16);
    write_file(tmp / "fake.png", "not a png at all, just text");
    EXPECT_THROW(fio::png_file_bit_depth(tmp / "fake.png"), tsy::ValueError);
    write_file(tmp / "short.png", "\x89PNG");
    EXPECT_THROW(fio::png_file_bit_depth(tmp / "short.png"), tsy::ValueError);
    EXPECT_THROW(fio::png_file_bit_depth(tmp / "missing.png"), fs::filesystem_error);
}

TEST(FrameIo, Png8ContractMarkerIsValidForItsCountOnly) {
    TempDir tmp;
    EXPECT_FALSE(fio::png8_contract_marker_valid(tmp.path(), 0));
    fio::write_png8_contract_marker(tmp.path(), 3);
    EXPECT_TRUE(fio::png8_contract_marker_valid(tmp.path(), 3));
    EXPECT_FALSE(fio::png8_contract_marker_valid(tmp.path(), 4));
    for (const char* stored : {R"({"bit_depth": 16, "png_count": 3})", R"({"png_count": 3})", "[3]", "{oops"}) {
        write_file(tmp / ".png8_contract.json", stored);
        EXPECT_FALSE(fio::png8_contract_marker_valid(tmp.path(), 3)) << stored;
    }
    fio::clear_png8_contract_marker(tmp.path());
    fio::clear_png8_contract_marker(tmp.path());
    EXPECT_FALSE(fs::exists(tmp / ".png8_contract.json"));
}

TEST(FrameIo, DoneMarker) {
    TempDir tmp;
    EXPECT_FALSE(fio::has_done_marker(tmp.path()));
    fio::write_done_marker(tmp.path());
    EXPECT_TRUE(fio::has_done_marker(tmp.path()));
    fio::clear_done_marker(tmp.path());
    EXPECT_FALSE(fio::has_done_marker(tmp.path()));
    EXPECT_THROW(fio::write_done_marker(tmp / "missing"), fs::filesystem_error);
}

TEST(FrameIo, ReadCvImageKeepsTheFileOrAnswersNone) {
    TempDir tmp;
    cv::imwrite((tmp / "16.png").string(), cv::Mat(2, 3, CV_16UC3, cv::Scalar(1, 2, 40000)));
    cv::imwrite((tmp / "rgba.png").string(), cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
    auto deep = fio::read_cv_image((tmp / "16.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->type(), CV_16UC3);
    EXPECT_EQ(deep->at<cv::Vec3w>(1, 2), cv::Vec3w(1, 2, 40000));
    auto four = fio::read_cv_image((tmp / "rgba.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->type(), CV_8UC4);
    auto grey = fio::read_cv_image((tmp / "rgba.png").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->type(), CV_8UC1);

    write_file(tmp / "text.png", "not an image");
    fs::create_directories(tmp / "folder.png");
    for (const char* name : {"missing.png", "text.png", "folder.png", ""})
        EXPECT_FALSE(fio::read_cv_image(name[0] ? (tmp / name).string() : std::string(), cv::IMREAD_UNCHANGED))
            << name;
}

TEST(FrameIo, WriteExrKeepsFloatValuesAndChannels) {
    tsy::testing::TempDir dir;
    cv::Mat bgr(4, 5, CV_32FC3, cv::Scalar(0.25f, -0.5f, 3.5f));
    bgr.at<cv::Vec3f>(1, 2) = cv::Vec3f(1.0f / 3.0f, 7.0f, 0.0f);
    const fs::path out = dir.path() / "shot_000001.exr";
    ASSERT_TRUE(fio::write_exr(out.string(), bgr));
    const cv::Mat back = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(back, bgr, cv::NORM_INF), 0.0);  // 32-bit, not half floats
    // Nothing but the frame is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fio::write_exr((dir.path() / "empty.exr").string(), cv::Mat()));
    EXPECT_FALSE(fs::exists(dir.path() / "empty.exr"));
}

}  // namespace frame_io_test
