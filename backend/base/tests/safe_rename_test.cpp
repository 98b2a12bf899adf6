/*
 * Checks the two ways of renaming without replacing a target. The first three tests run the same
 * steps through both entries of kRoads, so the link road has to match the rename itself in the
 * moved content, the error code and what is left on disk after a refusal. Each pass works in a
 * temporary folder of its own, so nothing carries over from one road to the next. The folder test
 * calls the rename itself alone.
 */
#include "backend/base/core/safe_rename.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/base/tests/support.h"

namespace safe_rename_test {

namespace fs = std::filesystem;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;
namespace sr = tsy::safe_rename;

using RenameFn = std::function<void(const fs::path&, const fs::path&)>;

struct Road {
    const char* name;
    RenameFn rename;
};

// Both roads: the no-replace rename itself and the link-then-unlink stand-in that file
// systems without one get.
const Road kRoads[] = {
    {"renameat2", sr::rename_no_replace},
    {"link", sr::detail::link_then_unlink},
};

TEST(SafeRename, MovesToAFreeName) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir tmp;
        write_file(tmp / "42.json", "new");
        road.rename(tmp / "42.json", tmp / "42.json.claimed");
        EXPECT_FALSE(fs::exists(tmp / "42.json"));
        EXPECT_EQ(read_file(tmp / "42.json.claimed"), "new");
    }
}

TEST(SafeRename, NeverReplacesAnExistingTarget) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir tmp;
        write_file(tmp / "42.json", "newer");
        write_file(tmp / "42.json.claimed", "older");
        try {
            road.rename(tmp / "42.json", tmp / "42.json.claimed");
            // Records the failure without leaving the test, so the content checks below still run
            // and show which file was lost.
            ADD_FAILURE() << "replaced the target";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
            EXPECT_EQ(e.path1(), tmp / "42.json");
            EXPECT_EQ(e.path2(), tmp / "42.json.claimed");
        }
        // The source has to survive the refusal too: the link road must not go on to its unlink
        // when the link fails.
        EXPECT_EQ(read_file(tmp / "42.json"), "newer");
        EXPECT_EQ(read_file(tmp / "42.json.claimed"), "older");
    }
}

TEST(SafeRename, AMissingSourceFailsAndMakesNothing) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir tmp;
        try {
            road.rename(tmp / "gone.json", tmp / "gone.json.claimed");
            ADD_FAILURE() << "renamed nothing";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        }
        EXPECT_FALSE(fs::exists(tmp / "gone.json.claimed"));
    }
}

// Linux refuses hard links to folders, so the link road cannot take part here.
TEST(SafeRename, AFolderMovesWithTheRenameItself) {
    TempDir tmp;
    fs::create_directory(tmp / "7.json");
    sr::rename_no_replace(tmp / "7.json", tmp / "7.json.claimed");
    EXPECT_TRUE(fs::is_directory(tmp / "7.json.claimed"));
}

}  // namespace safe_rename_test
