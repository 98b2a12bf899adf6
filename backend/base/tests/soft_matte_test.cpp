// The frames of a layer's Soft matte.
#include "backend/base/mattes/soft_matte.h"

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace soft_matte_test {

namespace fs = std::filesystem;
namespace sm = tsy::soft_matte;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(SoftMatte, FramesAreTheAlphaFilesByNumber) {
    TempDir tmp;
    const sm::SoftSource soft{.review_dir = tmp / "review", .frames_dir = tmp / "review" / ".review_fix"};
    EXPECT_TRUE(sm::frames(soft).empty());  // no folder yet
    for (const char* name : {"r.001001.png", "r.1002.exr", "r.1003.tif", "r.1004.jpg", "notes.txt", "r.1001.tiff"})
        write_file(soft.frames_dir / name, "x");
    fs::create_directories(soft.frames_dir / "r.1005.png");
    const auto frames = sm::frames(soft);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames.at(1001), std::make_pair(std::string("r.001001.png"), soft.frames_dir / "r.001001.png"));
    EXPECT_EQ(frames.at(1002).second, soft.frames_dir / "r.1002.exr");
    EXPECT_EQ(frames.at(1003).second, soft.frames_dir / "r.1003.tif");
}

}  // namespace soft_matte_test
