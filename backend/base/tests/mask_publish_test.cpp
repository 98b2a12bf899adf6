/*
 * Checks how the masks of single members, stored as raw pictures per object and frame, are merged
 * into one picture per layer and frame. Each publish works from the member files present at that
 * moment, so the main test adds, replaces and removes files and publishes again after each change.
 * A member that cannot be merged raises an error and leaves no layer frame behind.
 */
#include "backend/base/mattes/mask_publish.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace mask_publish_test {

namespace fs = std::filesystem;
namespace mp = tsy::mask_publish;

// The default size is 16 wide and 12 high, since cv::Size takes the width first.
cv::Mat square(int x, int y, int side, cv::Size size = {16, 12}) {
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    m(cv::Rect(x, y, side, side)).setTo(255);
    return m;
}

// imwrite does not create folders, so the parent is made first. A failed ASSERT leaves only this
// helper, not the test that called it.
void put(const fs::path& path, const cv::Mat& mask) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(cv::imwrite(path.string(), mask));
}

TEST(MaskPublish, PathsNameFramesByDiskNumber) {
    // The number on disk is the frame index plus the start frame, 2 + 1001 = 1003, padded to four
    // digits; without a start frame index 2 is 0002.
    EXPECT_EQ(mp::raw_member_path("/m", 3, 2, 1001), fs::path("/m/_raw/obj_3/obj_3.1003.png"));
    EXPECT_EQ(mp::raw_member_path("/m", 3, 2), fs::path("/m/_raw/obj_3/obj_3.0002.png"));
    EXPECT_EQ(mp::layer_frame_path("/m", 7, 0, 1001), fs::path("/m/layer_7/layer_7.1001.png"));
}

// Members arrive one after the other: the composite holds what is on disk at each write,
// and a member replaced under its name is read afresh.
TEST(MaskPublish, CompositeIsTheUnionOfTheMembersOnDisk) {
    tsy::testing::TempDir tmp;
    const fs::path base = tmp.path();
    // Member pictures are remembered across calls within the process, so the test begins by
    // dropping whatever earlier tests left.
    mp::detail::forget_member_pictures();
    EXPECT_FALSE(mp::publish_layer_mask_frame(base, 1, {1, 2}, 4, 100)) << "no member yet";
    EXPECT_FALSE(fs::exists(base / "layer_1"));

    put(mp::raw_member_path(base, 1, 4, 100), square(0, 0, 4));
    // Member 2 has no file yet; it is skipped rather than treated as an error, and the 4 × 4
    // square of member 1 gives 16 pixels.
    ASSERT_TRUE(mp::publish_layer_mask_frame(base, 1, {1, 2}, 4, 100));
    const fs::path out = mp::layer_frame_path(base, 1, 4, 100);
    EXPECT_EQ(cv::countNonZero(cv::imread(out.string(), cv::IMREAD_GRAYSCALE)), 16);

    put(mp::raw_member_path(base, 2, 4, 100), square(8, 4, 4));
    ASSERT_TRUE(mp::publish_layer_mask_frame(base, 1, {1, 2}, 4, 100));
    cv::Mat both = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(both.type(), CV_8UC1);
    // Compares pixel by pixel with the expected union, which a count alone would not prove.
    EXPECT_EQ(cv::countNonZero(both != (square(0, 0, 4) | square(8, 4, 4))), 0);

    // Member 1 replaced by a larger square: a rename brings a new file under the name.
    const fs::path staged = tmp.path() / "staged.png";
    put(staged, square(0, 0, 6));
    fs::rename(staged, mp::raw_member_path(base, 1, 4, 100));
    ASSERT_TRUE(mp::publish_layer_mask_frame(base, 1, {1, 2}, 4, 100));
    // The squares do not overlap (columns 0 to 5 and 8 to 11), so the areas add up: 6 × 6 + 4 × 4
    // = 52. A remembered old picture of member 1 would give 32.
    EXPECT_EQ(cv::countNonZero(cv::imread(out.string(), cv::IMREAD_GRAYSCALE)), 36 + 16);
    // A member gone from the raw store leaves the composite.
    fs::remove(mp::raw_member_path(base, 2, 4, 100));
    ASSERT_TRUE(mp::publish_layer_mask_frame(base, 1, {1, 2}, 4, 100));
    EXPECT_EQ(cv::countNonZero(cv::imread(out.string(), cv::IMREAD_GRAYSCALE)), 36);
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(out.parent_path())) all.push_back(e.path().filename().string());
    // Frame 4 with start 100 is 0104.
    EXPECT_EQ(all, std::vector<std::string>{"layer_1.0104.png"}) << "no staging file left beside the frame";
}

TEST(MaskPublish, BadMembersRaiseNamingTheFile) {
    tsy::testing::TempDir tmp;
    const fs::path base = tmp.path();
    put(mp::raw_member_path(base, 1, 0), square(0, 0, 4));
    // 8 × 8 against the 16 × 12 of member 1.
    put(mp::raw_member_path(base, 2, 0), square(0, 0, 4, {8, 8}));
    // Caught by hand rather than with EXPECT_THROW because the message must name the offending
    // file.
    try {
        mp::publish_layer_mask_frame(base, 1, {1, 2}, 0);
        FAIL() << "a member of another size must not be merged";
    } catch (const tsy::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("obj_2.0000.png"), std::string::npos) << e.what();
    }
    tsy::testing::write_file(mp::raw_member_path(base, 3, 0), "not a png");
    EXPECT_THROW(mp::publish_layer_mask_frame(base, 1, {1, 3}, 0), tsy::ValueError);
    // Member 1 was valid in both attempts, yet no partial composite was written.
    EXPECT_FALSE(fs::exists(mp::layer_frame_path(base, 1, 0)));
}

}  // namespace mask_publish_test
