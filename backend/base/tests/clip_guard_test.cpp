#include "backend/base/clip/clip_guard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace clip_guard_test {

namespace fs = std::filesystem;
namespace guard = tsy::clip_guard;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A clip root with a sentinel folder beside it (outside the clip) and links planted at
// the given places below the root.
struct World {
    TempDir tmp;
    fs::path root = tmp / "clip";
    fs::path outside = tmp / "elsewhere";
    World() {
        fs::create_directories(root);
        fs::create_directories(outside);
        write_file(outside / "sentinel.txt", "keep me");
    }
};

TEST(ClipGuard, RefusesEveryLinkOnTheWayAndMakesNothingThrough) {
    struct Case {
        std::string link;    // clip-relative place of the planted link ("" for none)
        std::string target;  // "out", "in" (another folder of the clip), "dangling"
        std::string folder;  // the folder a writer asks for
        bool refused;
        std::string named;   // text the refusal holds
    };
    const Case cases[] = {
        {"", "", "alpha/Soft/layer_1", false, ""},
        {"", "", ".", false, ""},
        {"alpha/Soft", "out", "alpha/Soft/layer_1", true, "'alpha/Soft' is a link"},
        {"alpha/Soft/layer_1", "out", "alpha/Soft/layer_1", true, "'alpha/Soft/layer_1' is a link"},
        {"alpha/Soft/layer_1", "in", "alpha/Soft/layer_1", true, "'alpha/Soft/layer_1' is a link"},
        {".tessaly", "out", ".tessaly/trash", true, "'.tessaly' is a link"},
        {"cleanup/edge_extend/layer_1/v001", "dangling", "cleanup/edge_extend/layer_1/v001", true,
         "that leads nowhere"},
        {"source/plate_1", "out", "source/plate_1/frames", true, "'source/plate_1' is a link"},
        // A link beside the folder is none of its business.
        {"alpha/Pre_Soft", "out", "alpha/Soft/layer_1", false, ""},
        {"", "", "../elsewhere", true, "does not lie below it"},
        {"", "", "alpha/../../elsewhere", true, "does not lie below it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.folder);
        World w;
        if (!c.link.empty()) {
            fs::create_directories((w.root / c.link).parent_path());
            fs::path target = c.target == "out" ? w.outside
                              : c.target == "in" ? (fs::create_directories(w.root / "other"), w.root / "other")
                                                 : w.tmp / "gone";
            fs::create_directory_symlink(target, w.root / c.link);
        }
        for (int make = 0; make < 2; ++make) {
            try {
                const fs::path got = make ? guard::make_folder(w.root, c.folder, "test job")
                                          : guard::checked(w.root, w.root / c.folder, "test job");
                EXPECT_FALSE(c.refused) << "accepted " << got;
                EXPECT_EQ(got, c.folder == "." ? w.root : w.root / c.folder);
                if (make) {
                    EXPECT_TRUE(fs::is_directory(got));
                }
            } catch (const tsy::ValueError& e) {
                EXPECT_TRUE(c.refused) << e.what();
                const std::string text = e.what();
                EXPECT_TRUE(text.starts_with("test job: ")) << text;
                EXPECT_NE(text.find("leads out of the clip root"), std::string::npos) << text;
                EXPECT_NE(text.find(c.named), std::string::npos) << text;
                EXPECT_NE(text.find("clip root " + w.root.string()), std::string::npos) << text;
            }
            EXPECT_EQ(guard::stays_inside(w.root, c.folder), !c.refused);
        }
        // Nothing was made outside and the sentinel is as it was.
        EXPECT_EQ(tsy::testing::names_in(w.outside), std::vector<std::string>{"sentinel.txt"});
        EXPECT_EQ(tsy::testing::read_file(w.outside / "sentinel.txt"), "keep me");
        EXPECT_FALSE(fs::exists(w.tmp / "gone"));
    }
}

TEST(ClipGuard, AClipRootReachedThroughALinkIsTheUsersChoice) {
    World w;
    fs::create_directory_symlink(w.root, w.tmp / "chosen");
    EXPECT_EQ(guard::make_folder(w.tmp / "chosen", "alpha/Hard", "t"), w.tmp / "chosen" / "alpha/Hard");
    // A folder spelled through the root's resolved form is the same place.
    EXPECT_NO_THROW(guard::checked(w.tmp / "chosen", w.root / "alpha/Hard", "t"));
    EXPECT_TRUE(fs::is_directory(w.root / "alpha/Hard"));
}

TEST(ClipGuard, AFileIsJudgedByItsFolder) {
    World w;
    fs::create_directories(w.root / "alpha");
    fs::create_directory_symlink(w.outside, w.root / "alpha/Soft");
    write_file(w.root / "plain.json", "{}");
    fs::create_symlink(w.outside / "sentinel.txt", w.root / "linked.json");
    EXPECT_THROW(guard::checked_file(w.root, "alpha/Soft/layer_1.json", "t"), tsy::ValueError);
    EXPECT_EQ(guard::checked_file(w.root, w.root / "plain.json", "t"), w.root / "plain.json");
    // The file's own name is replaced by a rename, never followed: its folder decides.
    EXPECT_EQ(guard::checked_file(w.root, "linked.json", "t"), w.root / "linked.json");
    EXPECT_THROW(guard::checked_file(w.root, ".", "t"), tsy::ValueError);
}

TEST(ClipGuard, AFileWhereAFolderBelongsIsNoFolder) {
    World w;
    write_file(w.root / "alpha", "x");
    EXPECT_THROW(guard::make_folder(w.root, "alpha/Soft", "t"), fs::filesystem_error);
}

}  // namespace clip_guard_test
