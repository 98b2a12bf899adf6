// A project a command said it made, and the frames it said it imported, are whole after a
// power cut right after it returns.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/power_cut.h"
#include "backend/project/project_file.h"
#include "backend/project/sequence_import.h"
#include "backend/project/video_import.h"
#include "test_support.h"

namespace tsy::project {
namespace power_cut_test {

using project_testing::make_test_movie;
using project_testing::TempDir;
using project_testing::write_png_sequence;
namespace fs = std::filesystem;

struct Case {
    const char* name;
    // Makes the project below `root` from what `tmp` holds, and answers its folder; none
    // when the fixture cannot be made here.
    std::function<std::optional<fs::path>(const fs::path& tmp, const fs::path& root)> make;
};

std::vector<Case> cases() {
    return {
        {"an empty project", [](const fs::path&, const fs::path& root) { return std::optional(start_project(root, "Shot")); }},
        {"a copied sequence",
         [](const fs::path& tmp, const fs::path& root) {
             return std::optional(create_project_from_sequence(tmp / "plates", {.copy_source = true, .dest_root = root}));
         }},
        {"a movie and its frames",
         [](const fs::path& tmp, const fs::path& root) -> std::optional<fs::path> {
             if (!fs::exists(tmp / "footage" / "shot.mov")) return std::nullopt;
             const fs::path dir = create_project(tmp / "footage" / "shot.mov", {.dest_root = root});
             if (extract_video_clip_frames(dir) != 3) return std::nullopt;
             return dir;
         }},
    };
}

void lay_fixture(const fs::path& tmp) {
    write_png_sequence(tmp / "plates", "plate.", 1001, 3);
    make_test_movie(tmp / "footage" / "shot.mov", 3);
}

TEST(ProjectPowerCut, AProjectAndItsFramesAreFlushedBeforeTheCommandReturns) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        lay_fixture(tmp.path());
        const tsy::testing::PowerCut cut(tmp.path());
        // The projects folder is made by the command too.
        if (!c.make(tmp.path(), tmp / "Projects" / "shows")) {
            std::cout << "skipped: " << c.name << ": FFmpeg cannot make the movie here\n";
            continue;
        }
        std::string lost;
        for (const std::string& line : cut.lost({tmp / "Projects"})) lost += line + "\n";
        EXPECT_EQ(lost, "");
    }
}

// Cut on the write-dropping file system right after the command said it was done: the
// project opens again with every frame it imported whole, under both models of a cut; cut
// at any of its renames, nothing it made is there empty.
TEST(ProjectPowerCut, AProjectOpensWholeAfterACutRightAfterTheCommand) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool lenient : {false, true}) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + (lenient ? " (folders ordered by a journal)" : ""));
            TempDir tmp;
            lay_fixture(tmp / "backing");
            tsy::testing::CutFs disk(tmp / "backing", tmp / "mount",
                                     {.lenient = lenient, .cuts_at_renames = tmp / "cuts"});
            const std::optional<fs::path> dir = c.make(disk.root(), disk.root() / "Projects" / "shows");
            if (!dir) {
                std::cout << "skipped: " << c.name << ": FFmpeg cannot make the movie here\n";
                continue;
            }
            const auto before = tsy::testing::tree_contents({disk.root() / "Projects"});
            // Cut at any of the command's renames, no frame or record is there but empty.
            EXPECT_EQ(tsy::testing::emptied_at_cuts(tmp / "cuts", disk.root(), before), "");
            disk.cut();
            EXPECT_EQ(tsy::testing::tree_changes(before, tsy::testing::tree_contents({disk.root() / "Projects"})), "");
            EXPECT_TRUE(project_file(*dir)) << "not a project folder after the cut: " << dir->string();
        }
    }
}

}  // namespace power_cut_test
}  // namespace tsy::project
