/*
 * Checks what can be learned about projects from their folders alone: which of them came from a
 * given source, the frame range they hold, when they were last active and how many assets their
 * runs contain. Each test builds small projects in a temporary folder, with movie_clip supplying
 * the clip metadata and set_mtime pinning times where they matter. Missing folders, empty paths
 * and odd metadata have to give an empty answer, not an exception, so that one bad project cannot
 * spoil a listing.
 */
#include <sys/time.h>

#include <gtest/gtest.h>

#include "backend/project/inventory.h"
#include "test_support.h"

namespace tsy::project {
namespace inventory_test {

using project_testing::make_project;
using project_testing::TempDir;
using project_testing::write_file;
namespace fs = std::filesystem;

// Sets access and modification time to a whole second. lutimes acts on a link itself and not on
// its target. The ASSERT only leaves this helper, so a calling test goes on after a failure here.
void set_mtime(const fs::path& p, long seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// Metadata of a project imported from a movie. The original need not exist on disk. Tests that add
// a display name take only the "clip" member out of the result.
Json movie_clip(const fs::path& original, std::int64_t start = 1001) {
    return {{"clip", {{"name", "plate"}, {"source", {{"original_path", original.string()}}}, {"start_frame", start}}}};
}

TEST(Inventory, SourceLookup) {
    TempDir tmp;
    const fs::path a = make_project(tmp.path(), "a", {{"display_name", "Shot A"}, {"clip", movie_clip(tmp / "shots/a/plate.mov")["clip"]}});
    const fs::path b = make_project(tmp.path(), "b", {{"display_name", "Shot B"}, {"clip", movie_clip(tmp / "shots/b/plate.mov")["clip"]}});
    const fs::path none = make_project(tmp.path(), "none", {{"clip", {{"source", {{"original_path", ""}}}}}});
    const fs::path odd = make_project(tmp.path(), "odd", {{"clip", {{"source", "text"}}}});
    write_file(tmp / "file", "x");

    EXPECT_EQ(find_clip_by_source(a, tmp / "shots/a/plate.mov"), "Shot A");
    // The ".." has to be resolved before the comparison, and without help from the disk, since the
    // shots folder is not created until further down.
    EXPECT_EQ(find_clip_by_source(a, tmp / "shots/a/../a/plate.mov"), "Shot A");
    EXPECT_EQ(find_clip_by_source(a, tmp / "shots/b/plate.mov"), std::nullopt);
    EXPECT_EQ(find_clip_by_source(a, tmp / "shots/a/PLATE.mov"), std::nullopt);
    // An empty recorded path and an empty query are equal as text but must not count as a match,
    // or every project without a source would be found.
    EXPECT_EQ(find_clip_by_source(none, ""), std::nullopt);
    EXPECT_EQ(find_clip_by_source(odd, tmp / "text"), std::nullopt);

    fs::create_directories(tmp / "shots/a");
    const fs::path cwd = fs::current_path();
    // A relative path is resolved against the working directory. That is state of the whole
    // process, so it is put back before later tests run and before the temporary folder is
    // removed.
    fs::current_path(tmp / "shots");
    EXPECT_EQ(find_clip_by_source(a, "a/plate.mov"), "Shot A");
    fs::current_path(cwd);

    EXPECT_TRUE(projects_with_source({}, tmp / "x").empty());
    // The answer keeps the order and the duplicates of the input, so a listed twice comes back
    // twice. The plain file, the missing folder and the project with an empty source are passed
    // over.
    EXPECT_EQ(projects_with_source({b, tmp / "file", a, tmp / "missing", a, none}, tmp / "shots/a/plate.mov"),
              (std::vector<fs::path>{a, a}));
}

TEST(Inventory, FrameRangeFromTheFramesOnDisk) {
    TempDir tmp;
    struct Case {
        int masters;
        int proxies;
        std::int64_t start;
        std::optional<std::pair<std::int64_t, std::int64_t>> range;
    };
    // The range runs from start to start + count - 1, so 50 proxies from 101 give 101 to 150.
    // Proxies count only when there are no masters: 2 masters beside 9 proxies end at 1002, not
    // 1009.
    const std::vector<Case> cases = {
        {183, 0, 1, std::make_pair(1, 183)},
        {0, 50, 101, std::make_pair(101, 150)},
        {0, 0, 1001, std::nullopt},
        {2, 9, 1001, std::make_pair(1001, 1002)},  // the mirror is not looked at then
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = make_project(tmp.path(), "p" + std::to_string(n++), movie_clip(tmp / "m.mov", c.start));
        // The upper-case extension has to count as a frame. Numbering in the names starts at 0 and
        // has no part in the range.
        for (int i = 0; i < c.masters; ++i) write_file(dir / ("source/plate_1/frames/f" + std::to_string(i) + ".PNG"), "");
        for (int i = 0; i < c.proxies; ++i) write_file(dir / ("source/plate_1/proxy/f" + std::to_string(i) + ".jpg"), "");
        fs::create_directories(dir / "source/plate_1/frames/sub.png");  // a folder is no frame
        write_file(dir / "source/plate_1/frames/notes.txt", "");
        EXPECT_EQ(project_frame_range(dir), c.range) << c.masters << "/" << c.proxies;
    }
    // Without a clip block there is no start frame to count from, so even an existing frame gives
    // no range.
    const fs::path no_clip = make_project(tmp.path(), "gen", {{"display_name", "G"}});
    write_file(no_clip / "source/plate_1/frames/f.png", "");
    EXPECT_EQ(project_frame_range(no_clip), std::nullopt);
    EXPECT_EQ(project_frame_range(""), std::nullopt);

    // A dangling link with a frame name is no frame; the frames beside it still count.
    const fs::path linked = make_project(tmp.path(), "linked", movie_clip(tmp / "m.mov", 1001));
    for (int i = 0; i < 3; ++i) write_file(linked / ("source/plate_1/frames/f" + std::to_string(i) + ".png"), "");
    fs::create_symlink(tmp / "nowhere.png", linked / "source/plate_1/frames/f9.png");
    EXPECT_EQ(project_frame_range(linked), std::make_pair(std::int64_t{1001}, std::int64_t{1003}));
}

TEST(Inventory, ActivityTimeLooksOneLevelDeep) {
    TempDir tmp;
    const fs::path shot = make_project(tmp.path(), "shot", movie_clip(tmp / "m.mov"));
    fs::create_directories(shot / "alpha/Hard/layer_1");
    // Creating the folders stamped them with the current time, so each one is set back to 1000 to
    // give a known baseline.
    for (const auto& p : {shot / "alpha/Hard/layer_1", shot / "alpha/Hard", shot / "alpha", shot / ".tessaly",
                          shot / "shot.tsy", shot})
        set_mtime(p, 1000);
    EXPECT_DOUBLE_EQ(project_activity_time(shot), 1000.0);
    write_file(shot / "alpha/Hard/layer_1/f.png", "");  // two levels down: not seen by itself
    set_mtime(shot / "alpha/Hard/layer_1/f.png", 5000);
    set_mtime(shot / "alpha/Hard/layer_1", 5000);
    set_mtime(shot, 1000);
    EXPECT_DOUBLE_EQ(project_activity_time(shot), 1000.0);
    set_mtime(shot / "alpha", 3000);  // a direct child moves it
    EXPECT_DOUBLE_EQ(project_activity_time(shot), 3000.0);

    const fs::path gen = make_project(tmp.path(), "gen", {{"display_name", "G"}});
    // In a runs folder the look goes one level further than the project's direct children: run_1
    // at 4000 decides the result although zimage_runs itself stays at 1000.
    fs::create_directories(gen / "zimage_runs/run_1/deeper");
    for (const auto& p : {gen / "zimage_runs/run_1/deeper", gen / "zimage_runs/run_1", gen / "zimage_runs",
                          gen / ".tessaly", gen / "gen.tsy", gen})
        set_mtime(p, 1000);
    set_mtime(gen / "zimage_runs/run_1", 4000);  // the folder of a run counts
    EXPECT_DOUBLE_EQ(project_activity_time(gen), 4000.0);
    EXPECT_DOUBLE_EQ(project_activity_time(tmp / "missing"), 0.0);
    EXPECT_DOUBLE_EQ(project_activity_time(""), 0.0);
}

TEST(Inventory, AssetCount) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "gen", {{"display_name", "G"}});
    for (const std::string f : {"a.mp4", "b.PNG", "_c.png", "d.thumb.jpg", "e.gif", "f.webp", ".tsy_trash.g.png"})
        write_file(dir / "zimage_runs/run_1" / f, "");
    // These five files must not count one by one: together with x.png and y.jpeg below they would
    // already make 7, above the expected 6.
    for (int i = 0; i < 5; ++i) write_file(dir / "zimage_runs/run_1/seq_exr" / ("f" + std::to_string(i) + ".exr"), "");
    write_file(dir / "zimage_runs/run_1/seq_EXR/x.png", "");        // entered and counted
    write_file(dir / "flux2_runs/_gallery/nested/y.jpeg", "");       // folders starting "_" are entered
    write_file(dir / "flux2_runs/.tsy_trash.old/z.png", "");         // trash is not entered
    fs::create_directories(tmp / "elsewhere");
    write_file(tmp / "elsewhere/w.png", "");
    fs::create_directories(dir / "krea2_runs");
    // Following the link would count w.png, which lies outside the project.
    fs::create_directory_symlink(tmp / "elsewhere", dir / "krea2_runs/linked");  // not entered
    EXPECT_EQ(project_asset_count(dir), 6);
    EXPECT_EQ(project_asset_count(""), 0);
    EXPECT_EQ(project_asset_count(make_project(tmp.path(), "shot", movie_clip(tmp / "m.mov"))), 0);
}

}  // namespace inventory_test
}  // namespace tsy::project
