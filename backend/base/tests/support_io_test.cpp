#include "backend/base/clip/support_io.h"

#include <gtest/gtest.h>

#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace support_io_test {

namespace fs = std::filesystem;

// The support folder lives inside the layer's mask folder, so it goes when the layer
// folder goes, and a listing of layer folders never takes it for a layer of its own.
TEST(SupportIo, SupportFolderLiesInsideTheLayerFolder) {
    const fs::path sam_dir = "/p/alpha/Hard";
    const fs::path dir = tsy::support_io::support_dir_for_layer(sam_dir, 4);
    EXPECT_EQ(dir, fs::path("/p/alpha/Hard/layer_4/.support"));
    EXPECT_EQ(dir.parent_path(), sam_dir / tsy::names::name("layer", 4));
    EXPECT_NE(tsy::support_io::support_dir_for_layer(sam_dir, 1),
              tsy::support_io::support_dir_for_layer(sam_dir, 10));
}

TEST(SupportIo, SidecarsHoldTheirHeaderAndHalfFloatLogits) {
    tsy::testing::TempDir tmp;
    const cv::Mat logits(2, 3, CV_32F, cv::Scalar(-1.5));
    tsy::support_io::ObjFrameRecord record;
    record.object_score = 0.25;
    record.digest = "d";
    const fs::path folder = tmp.path() / "out" / tsy::support_io::TRANSPORT_SUBDIR;
    const std::string name = tsy::support_io::write_obj_frame(folder, 4, 17, logits, record);
    EXPECT_EQ(name, tsy::support_io::obj_frame_name(4, 17));
    const std::string bytes = tsy::atomic_io::read_bytes(folder / name);
    ASSERT_EQ(bytes.rfind("TSYSUP1\n{\"obj_id\": 4, \"frame\": 17, \"width\": 3, \"height\": 2, ", 0), 0u) << bytes;
    const auto body = bytes.find('\n', 8) + 1;
    ASSERT_EQ(bytes.size() - body, 6u * 2u);
    cv::Mat half(2, 3, CV_16F, const_cast<char*>(bytes.data() + body));
    cv::Mat back;
    half.convertTo(back, CV_32F);
    EXPECT_EQ(cv::countNonZero(back != logits), 0);
    EXPECT_THROW(tsy::support_io::write_obj_frame(folder, 4, 18, cv::Mat(2, 2, CV_8U), record), tsy::ValueError);

    // The digest tells masks apart by size and by content.
    const cv::Mat a = cv::Mat::zeros(4, 4, CV_8U);
    cv::Mat b = a.clone();
    b.at<std::uint8_t>(3, 3) = 255;
    EXPECT_EQ(tsy::support_io::mask_digest(a), tsy::support_io::mask_digest(a.clone()));
    EXPECT_NE(tsy::support_io::mask_digest(a), tsy::support_io::mask_digest(b));
    EXPECT_NE(tsy::support_io::mask_digest(a), tsy::support_io::mask_digest(cv::Mat::zeros(2, 8, CV_8U)));
    EXPECT_EQ(tsy::support_io::mask_digest(a).size(), 32u);
}

}  // namespace support_io_test
