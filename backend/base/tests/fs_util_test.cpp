/*
 * Checks path normalising and the folder and presence tests on small tables of paths, the second
 * against a real temporary tree with links in it.
 */
#include "backend/base/core/fs_util.h"

#include <utility>

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace fs_util_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Paths are compared in this form, so spellings of one folder must come out equal.
TEST(FsUtil, AbsNormalGivesOneSpellingPerPath) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"/clips/shot/", "/clips/shot"},
        {"/clips/./shot/../shot//alpha", "/clips/shot/alpha"},
        {"/", "/"},
        {"rel/dir/", fs::current_path() / "rel/dir"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(tsy::fs_util::abs_normal(given), expected) << given;
}

TEST(FsUtil, FolderAndPresenceTestsDoNotFollowOrThrow) {
    TempDir tmp;
    write_file(tmp / "dir/file.txt", "x");
    // The target is never created, so the link itself is present while following it leads nowhere.
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    fs::create_directory_symlink(tmp / "dir", tmp / "dir_link");
    struct Case {
        const char* name;
        bool is_dir;
        bool present;
    };
    // A link to a folder counts as a folder, so is_dir does follow links, while exists_no_follow
    // reports the dangling link as present. A path below a regular file must come out as plain
    // absence, not as an exception.
    const Case cases[] = {
        {"dir", true, true},       {"dir/file.txt", false, true}, {"dangling", false, true},
        {"dir_link", true, true},  {"missing", false, false},     {"dir/file.txt/below", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tsy::fs_util::is_dir(tmp / c.name), c.is_dir) << c.name;
        EXPECT_EQ(tsy::fs_util::exists_no_follow(tmp / c.name), c.present) << c.name;
    }
}

}  // namespace fs_util_test
