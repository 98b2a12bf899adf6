/*
 * Checks how file names are split and classified, and how a directory is turned into a frame count
 * or a map from frame number to file name. The directory test works on real files in a fresh
 * temporary folder, while the name tests touch no disk.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/win_safe_files.h"

namespace tsy::dir_scan {
namespace dir_scan_test {

namespace fs = std::filesystem;

TEST(DirScan, ExtensionsAndFrameNames) {
    // Leading dots belong to the name, so ".hidden" and "..png" have no extension, while a
    // trailing dot counts as one of its own. Case is kept, and a dot in a parent directory is
    // ignored.
    const std::vector<std::pair<std::string, std::string>> exts = {
        {"a.png", ".png"}, {"shot.0001.EXR", ".EXR"}, {".hidden", ""}, {"..png", ""}, {"clip.", "."},
        {"noext", ""},     {"dir.d/file", ""},        {"", ""},
    };
    for (const auto& [name, ext] : exts) EXPECT_EQ(extension_of(name), ext) << name;
    EXPECT_TRUE(is_frame_name("SHOT.0001.EXR"));
    EXPECT_TRUE(is_frame_name("a.tiff"));
    EXPECT_FALSE(is_frame_name("a.mov"));
    EXPECT_FALSE(is_frame_name(".png"));
    EXPECT_TRUE(FRAME_EXTS.count(".png") && FRAME_EXTS.count(".exr") && FRAME_EXTS.count(".jpg"));
}

TEST(DirScan, CountsAndMapsFrameFiles) {
    std::string pattern = (fs::temp_directory_path() / "tsy-dirscan-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    for (const std::string name : {"a_0001.png", "a_0002.PNG", "a_0002.exr", "b.png", "c_0003.jpg"})
        std::ofstream(dir / name) << "x";
    // A directory named like a frame: taken for a file, it would add key 4 to the maps below.
    fs::create_directories(dir / "d_0004.png");
    EXPECT_EQ(count_frames(dir, ALPHA_FRAME_EXTS), 4);
    EXPECT_EQ(count_frames(dir / "missing", ALPHA_FRAME_EXTS), 0);
    auto files = alpha_frame_files(dir, {".png"});
    // The extension matches in either case, and b.png is left out because it carries no frame
    // number.
    EXPECT_EQ(files, (std::map<std::int64_t, std::string>{{1, "a_0001.png"}, {2, "a_0002.PNG"}}));
    auto both = alpha_frame_files(dir, {".png", ".exr"});
    // Names are ordered by byte, where 'P' (0x50) comes before 'e' (0x65).
    EXPECT_EQ(both.at(2), "a_0002.PNG");  // first in name order wins
    fs::remove_all(dir);
}

TEST(WinSafeFiles, TrashNames) {
    // A prefix in front of a file name and a bare folder name both count, but the word "trash"
    // without the leading dot does not.
    EXPECT_TRUE(win_safe_files::is_trash_name(".tsy_trash.frame_0001.png"));
    EXPECT_TRUE(win_safe_files::is_trash_name(".tessaly_trash"));
    EXPECT_FALSE(win_safe_files::is_trash_name("trash"));
    EXPECT_FALSE(win_safe_files::is_trash_name("frame.png"));
}

}  // namespace dir_scan_test
}  // namespace tsy::dir_scan
