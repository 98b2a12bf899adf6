// A review repair that an interrupted publish moved aside is put back.
#include "backend/shotmemo/matte_review_publish.h"

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/tests/link_swaps.h"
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

namespace publish_links {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A colleague on a shared project swaps each folder a publish makes or renames for a link
// to a folder outside as it appears, or plants a link ahead at its name: nothing outside
// changes, and the publish is refused naming the folder.
TEST(ReviewPublish, NoFolderOrNameThePublishMakesLeadsItOutside) {
    namespace pub = tsy::matte_review::publish;
    // The stage's name: the prefix and the writer's tag ("<pid>-<counter>-<kernel tag>"),
    // whose counter a colleague can guess within a few thousand.
    const std::string stage = "review/layer_1/" + std::string(tsy::matte_review::paths::STAGE_PREFIX) + "-";
    const auto planted_stages = [&](const fs::path& root, const fs::path& to) {
        const unsigned long next = tsy::atomic_io::detail::next_counter() + 1;
        for (unsigned long k = next; k < next + 200; ++k)
            fs::create_directory_symlink(to, root / (stage + std::to_string(::getpid()) + "-" + std::to_string(k) + "-" +
                                                     tsy::atomic_io::kernel_tag()));
    };
    struct Case {
        const char* name;
        std::string planted;  // a link planted ahead at this name, below the clip root
        std::string swapped;  // or this folder swapped for a link at the step below
        const char* step;
        std::string refused;  // what the refusal names
    };
    const Case cases[] = {
        {"the review folder swapped as the stage fills", "", "review/layer_1", "staging", "review/layer_1"},
        {"the stage swapped as it fills", "", stage, "staging", stage},
        {"the live repair swapped before the swap", "", "review/layer_1/.review_fix", "staged",
         "review/layer_1/.review_fix"},
        {"links planted ahead at the stage's names", stage, "", "", stage},
        {"a link planted ahead at the previous repair", "review/layer_1/.review_fix.prev", "", "",
         "review/layer_1/.review_fix.prev"},
        {"a link planted ahead at the live repair", "review/layer_1/.review_fix", "", "", "review/layer_1/.review_fix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp / "clip", outside = tmp / "outside";
        write_file(outside / "layer_1.1001.png", "the user's own");
        write_file(outside / ".review_fix/layer_1.1001.png", "the user's own");
        write_file(root / "review/layer_1/.review_fix/layer_1.1001.png", "approved");
        write_file(tmp / "new/layer_1.1001.png", "new");
        write_file(tmp / "new/layer_1.1002.png", "new");
        const auto before = tsy::testing::tree_of(outside);
        if (c.planted == stage) {
            planted_stages(root, outside);
        } else if (!c.planted.empty()) {
            std::error_code ec;
            fs::remove_all(root / c.planted, ec);
            fs::create_directory_symlink(outside, root / c.planted);
        }
        bool swapped = false;
        const auto at_step = [&](std::string_view step, std::size_t) {
            if (swapped || c.swapped.empty() || step != c.step) return;
            swapped = true;
            fs::path at = root / c.swapped;
            if (c.swapped == stage)
                for (const auto& e : fs::directory_iterator(root / "review/layer_1"))
                    if (e.path().filename().string().starts_with(tsy::matte_review::paths::STAGE_PREFIX)) at = e.path();
            fs::rename(at, tmp / "aside");
            fs::create_directory_symlink(outside, at);
        };
        std::string refusal = "published";
        try {
            pub::publish_review(root, 1, tmp / "new", {.at_step = at_step});
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        EXPECT_NE(refusal.find(c.refused), std::string::npos) << refusal;
        EXPECT_NE(refusal, "published");
    }
}

}  // namespace publish_links
