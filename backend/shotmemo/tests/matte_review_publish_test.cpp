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

// In a received project, a link at the trash or in a review folder would carry the
// sender's half-published repair out of the project, or put back a folder from elsewhere:
// the recovery leaves such a layer as it is, and what the link points at stays as it was.
TEST(ReviewPublish, NothingIsMovedThroughALinkPlantedInTheProject) {
    struct Case {
        std::string link;
        bool finished;  // the publish had swapped the new repair in already
    };
    const Case cases[] = {
        {".tessaly/trash", true},
        {".tessaly", true},
        {"review/layer_1/.review_fix.prev", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TempDir tmp;
        const fs::path root = tmp / "clip", outside = tmp / "outside";
        write_file(outside / "sentinel.txt", "keep");
        if (c.link != "review/layer_1/.review_fix.prev") write_file(root / "review/layer_1/.review_fix.prev/a.png", "old");
        if (c.finished) write_file(root / "review/layer_1/.review_fix/a.png", "new");
        fs::create_directories((root / c.link).parent_path());
        fs::create_directory_symlink(outside, root / c.link);
        EXPECT_TRUE(tsy::matte_review::publish::recover_clip_reviews(root).empty());
        std::vector<std::string> there;
        for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename().string());
        EXPECT_EQ(there, std::vector<std::string>{"sentinel.txt"});
        EXPECT_EQ(tsy::testing::read_file(outside / "sentinel.txt"), "keep");
        EXPECT_TRUE(fs::is_symlink(root / c.link));
    }
}

}  // namespace matte_review_publish_test
