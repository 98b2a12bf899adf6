#include "backend/base/clip/frame_io.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace {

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

}  // namespace
