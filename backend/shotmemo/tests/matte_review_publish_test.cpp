// A review repair that an interrupted publish moved aside is put back.
#include "backend/shotmemo/matte_review_publish.h"

#include <vector>

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace matte_review_publish_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(ReviewPublish, PutsBackARepairThatAnInterruptedPublishMovedAside) {
    TempDir tmp;
    const fs::path root = tmp.path();
    write_file(root / "review/layer_1/.review_fix.prev/a.png", "old");       // cut off: put back
    write_file(root / "review/layer_2/.review_fix.prev/a.png", "old");       // finished: leftover goes
    write_file(root / "review/layer_2/.review_fix/a.png", "new");
    write_file(root / "review/layer_3/.review_fix/a.png", "current");        // untouched
    EXPECT_EQ(tsy::matte_review::publish::recover_clip_reviews(root), std::vector<fs::path>{root / "review/layer_1"});
    EXPECT_EQ(tsy::testing::read_file(root / "review/layer_1/.review_fix/a.png"), "old");
    EXPECT_FALSE(fs::exists(root / "review/layer_2/.review_fix.prev"));
    EXPECT_EQ(tsy::testing::read_file(root / "review/layer_2/.review_fix/a.png"), "new");
    EXPECT_TRUE(tsy::matte_review::publish::recover_clip_reviews(tmp / "missing").empty());
}

}  // namespace matte_review_publish_test
