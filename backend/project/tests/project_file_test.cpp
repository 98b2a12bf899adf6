#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/project/project_file.h"
#include "test_support.h"

namespace tsy::project {
namespace project_file_test {

using project_testing::make_project;
using project_testing::read_file;
using project_testing::read_json;
using project_testing::ScopedEnv;
using project_testing::TempDir;
using project_testing::write_file;
namespace fs = std::filesystem;

void set_mtime(const fs::path& p, long seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST(ProjectFile, FindsTheNewestOfSeveralProjectFiles) {
    TempDir tmp;
    const fs::path dir = tmp / "p";
    write_file(dir / "old.tsy", "{}");
    write_file(dir / "NEW.TSY", "{}");
    write_file(dir / "other.tsy.bak", "{}");
    fs::create_directories(dir / "folder.tsy");  // a folder is no project file
    set_mtime(dir / "old.tsy", 1000);
    set_mtime(dir / "NEW.TSY", 2000);

    logging::LogCapture capture;
    EXPECT_EQ(project_file(dir), dir / "NEW.TSY");
    EXPECT_TRUE(capture.contains("project " + dir.string() + " holds 2 project files; reading NEW.TSY"));

    const fs::path single = tmp / "single";
    fs::create_directories(single / "x.tsy");
    EXPECT_EQ(project_file(single), std::nullopt);
    write_file(single / "a.tsy", "{}");
    EXPECT_EQ(project_file(single), single / "a.tsy");
    EXPECT_EQ(project_file(tmp / "missing"), std::nullopt);
}

// Another host's save can hide a project's file from one listing of a shared mount: a
// project (its service folder there) is listed again before it is said to hold none.
TEST(ProjectFile, AProjectsFileHiddenForAMomentIsFound) {
    TempDir tmp;
    struct Case {
        const char* name;
        bool service_folder;
        bool expect_found;
    };
    for (const Case& c : {Case{"a project whose file shows a moment later", true, true},
                          Case{"a folder that never was a project", false, false}}) {
        const fs::path dir = tmp / c.name;
        fs::create_directories(dir);
        if (c.service_folder) fs::create_directories(dir / ".tessaly");
        std::thread save([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            if (c.service_folder) write_file(dir / "shot.tsy", "{}");
        });
        const std::optional<fs::path> found = project_file(dir);
        save.join();
        EXPECT_EQ(found.has_value(), c.expect_found) << c.name;
        if (c.expect_found && found) {
            EXPECT_EQ(*found, dir / "shot.tsy") << c.name;
        }
    }
}

TEST(ProjectFile, FileNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Harbour Dock 1", "Harbour_Dock_1.tsy"}, {"", "project.tsy"},   {"!!!", "project.tsy"},
        {"con", "con_.tsy"},                      {"Lpt9", "Lpt9_.tsy"}, {"COM0", "COM0.tsy"},
        {"console", "console.tsy"},
    };
    for (const auto& [name, file] : cases) EXPECT_EQ(project_file_name(name), file) << name;
}

TEST(ProjectFile, PathToWriteMakesTheServiceFolderOnly) {
    TempDir tmp;
    const fs::path dir = tmp / "Harbour_1";
    fs::create_directories(dir);
    EXPECT_EQ(detail::_project_file_to_write(dir), dir / "Harbour_1.tsy");
    EXPECT_TRUE(fs::is_directory(dir / ".tessaly"));
    EXPECT_EQ(detail::_project_file_to_write(dir.string() + "/", std::string("Night Shoot")), dir / "Night_Shoot.tsy");
    write_file(dir / "kept.tsy", "{}");
    EXPECT_EQ(detail::_project_file_to_write(dir, std::string("Other")), dir / "kept.tsy");
    EXPECT_THROW(detail::_project_file_to_write(tmp / "gone"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(tmp / "gone"));
}

TEST(ProjectFile, ReadersGiveNoneForUnreadableFiles) {
    TempDir tmp;
    struct Case {
        std::string content;
        bool readable;
    };
    const std::vector<Case> cases = {{"{\"display_name\": \"Pier\"}", true}, {"{broken", false}, {"[1, 2]", false}, {"", false}};
    for (const auto& c : cases) {
        const fs::path dir = make_project(tmp.path(), "p", Json::object());
        write_file(dir / "p.tsy", c.content);
        logging::LogCapture capture;
        auto doc = read_project_json(dir);
        EXPECT_EQ(doc.has_value(), c.readable) << c.content;
        EXPECT_EQ(get_display_name(dir), c.readable ? "Pier" : "p") << c.content;
        if (!c.readable) {
            EXPECT_TRUE(capture.contains("Failed to read project file at " + (dir / "p.tsy").string()));
        }
    }
}

TEST(ProjectFile, DisplayNames) {
    TempDir tmp;
    const fs::path empty_name = make_project(tmp.path(), "Dock_2", {{"display_name", ""}});
    EXPECT_EQ(get_display_name(empty_name), "Dock_2");
    fs::create_directories(tmp / "bare");
    EXPECT_EQ(get_display_name(tmp / "bare"), "bare");
    EXPECT_EQ(get_display_name(tmp.path().string() + "/bare/"), "");
}

TEST(ProjectFile, RenameChangesNameAndFileButNeverReplacesAnotherFile) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "Harbour_1", {{"version", 2}, {"display_name", "Harbour 1"}, {"x", 1}},
                                      "Harbour_1.tsy");
    set_project_name(dir, "Harbour_1");  // same file name: only the name changes
    EXPECT_EQ(read_json(dir / "Harbour_1.tsy")["display_name"], "Harbour_1");

    set_project_name(dir, "Night Shoot");
    EXPECT_FALSE(fs::exists(dir / "Harbour_1.tsy"));
    Json doc = read_json(dir / "Night_Shoot.tsy");
    EXPECT_EQ(doc["display_name"], "Night Shoot");
    EXPECT_EQ(doc["x"], 1);

    // Another file already holds the target name: it stays as it is, the project keeps
    // its file name and gets the new display name.
    write_file(dir / "Pier.tsy", "someone else's");
    set_mtime(dir / "Pier.tsy", 1000);  // the project's own file stays the newest
    logging::LogCapture capture;
    set_project_name(dir, "Pier");
    EXPECT_EQ(read_file(dir / "Pier.tsy"), "someone else's");
    EXPECT_EQ(read_json(dir / "Night_Shoot.tsy")["display_name"], "Pier");
    EXPECT_TRUE(capture.contains("project file " + (dir / "Night_Shoot.tsy").string() + " kept its name"));

    const fs::path fresh = tmp / "fresh";
    fs::create_directories(fresh);
    set_project_name(fresh, "Brand New");
    EXPECT_EQ(read_json(fresh / "Brand_New.tsy"), (Json{{"display_name", "Brand New"}}));
}

TEST(ProjectFile, RecognisesProjectsAndTheirEnclosingFolder) {
    TempDir tmp;
    fs::create_directories(tmp / "gen/krea2_runs");
    write_file(tmp / "fake/ltx_runs", "a file");
    const fs::path proj = make_project(tmp.path(), "shot_1", {{"display_name", "shot 1"}});
    write_file(proj / "alpha/Hard/layer_1/f.png", "x");

    EXPECT_TRUE(looks_like_project(tmp / "gen"));
    EXPECT_FALSE(looks_like_project(tmp / "fake"));
    EXPECT_TRUE(looks_like_project(proj));
    EXPECT_FALSE(looks_like_project(""));
    EXPECT_FALSE(looks_like_project(tmp / "missing"));

    EXPECT_EQ(find_enclosing_project_root(proj / "alpha/Hard/layer_1/f.png"), proj);
    EXPECT_EQ(find_enclosing_project_root(proj / "alpha/./Hard/../Hard"), proj);
    EXPECT_EQ(find_enclosing_project_root(tmp / "fake"), std::nullopt);
}

TEST(ProjectFile, ProjectsRootIsRememberedUntilItsInputsChange) {
    TempDir tmp;
    ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "a/Projects").string()}};
    EXPECT_EQ(projects_root(), tmp / "a/Projects");
    EXPECT_TRUE(fs::is_directory(tmp / "a/Projects"));
    fs::remove(tmp / "a/Projects");
    EXPECT_EQ(projects_root(), tmp / "a/Projects");  // remembered: not made again
    EXPECT_FALSE(fs::exists(tmp / "a/Projects"));
    ScopedEnv other{{"TESSALY_PROJECTS_PATH", (tmp / "b").string()}};
    EXPECT_EQ(projects_root(), tmp / "b");
    EXPECT_TRUE(fs::is_directory(tmp / "b"));
}

// Without TESSALY_PROJECTS_PATH an installed tree's programs put projects in the user's
// own folder: the tree is removed at the next upgrade and may be mounted read-only. Only a
// development tree keeps them beside its sources.
TEST(ProjectFile, AnInstalledTreeKeepsNoProjects) {
    TempDir tmp;
    write_file(tmp / "installed/build.marker", "");
    fs::create_directories(tmp / "checkout");
    struct Case {
        const char* name;
        fs::path app;
        std::optional<std::string> build;
        fs::path expected;
    };
    const Case cases[] = {
        {"installed tree", tmp / "installed", std::nullopt, tmp / "home/Projects"},
        {"development tree", tmp / "checkout", std::nullopt, tmp / "checkout/Projects"},
        {"development tree, shipped build", tmp / "checkout", "1", tmp / "home/Projects"},
    };
    for (const Case& c : cases) {
        ScopedEnv env{{"TESSALY_PROJECTS_PATH", std::nullopt},
                      {"TESSALY_HOME", (tmp / "home").string()},
                      {"TESSALY_BUILD", c.build}};
        set_app_dir(c.app);
        EXPECT_EQ(detail::_is_shipped_build(), c.expected == tmp / "home/Projects") << c.name;
        EXPECT_EQ(projects_root(), c.expected) << c.name;
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
    }
    set_app_dir("");
    EXPECT_FALSE(fs::exists(tmp / "installed/Projects"));
}

TEST(ProjectFile, AppRootIsTheGivenFolderElseTheInstallRoot) {
    set_app_dir("");
    EXPECT_TRUE(fs::exists(app_root() / "backend" / "project" / "project_file.cpp"));
    set_app_dir("/opt/tessaly");
    EXPECT_EQ(app_root(), "/opt/tessaly");
    set_app_dir("");
}

TEST(StartProject, WritesANewProjectFile) {
    TempDir tmp;
    const fs::path dir = detail::_start_project(tmp / "root", std::string("  Harbour Dock "), "ignored.mov");
    EXPECT_EQ(dir, tmp / "root/Harbour_Dock_1");
    Json doc = read_json(dir / "Harbour_Dock_1.tsy");
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "created", "display_name"}));
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["display_name"], "Harbour Dock 1");
    EXPECT_TRUE(fs::is_directory(dir / ".tessaly"));

    const fs::path from_source = detail::_start_project(tmp / "root", std::nullopt, "harbour_0040.mov");
    EXPECT_EQ(from_source, tmp / "root/harbour_0040_1");
    EXPECT_EQ(read_json(from_source / "harbour_0040_1.tsy")["display_name"], "harbour 0040 1");

    ProjectPlace place = new_project_place(tmp / "root", std::string("Harbour Dock"), "x");
    EXPECT_EQ(place.folder, tmp / "root/Harbour_Dock_2");
    EXPECT_EQ(place.display_name, "Harbour Dock 2");
}

// A listing that misses the file of a folder with a service folder is tried again for a
// quarter of a second; a project being started has no service folder until its first save
// takes the lock, so that save looks for no file it has not written yet.
TEST(StartProject, ANewProjectIsSavedWithoutWaitingForItsOwnFile) {
    TempDir tmp;
    constexpr int kProjects = 10;
    // The listings tried again wait 285 ms a project, every project: the quickest start
    // shows it, where a loaded machine slows some starts (their flushes) but not all.
    double quickest = 1e9;
    for (int i = 0; i < kProjects; ++i) {
        const auto started = std::chrono::steady_clock::now();
        detail::_start_project(tmp.path(), std::string("Quay"), "");
        quickest = std::min(quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    EXPECT_LT(quickest, 0.285 * 0.8);
    EXPECT_TRUE(project_file(tmp / "Quay_10").has_value());
}

TEST(StartProject, NamesInTheWayMoveOnToTheNextNumber) {
    TempDir tmp;
    write_file(tmp / "Pier_1", "a file");
    fs::create_symlink(tmp / "nowhere", tmp / "Pier_2");
    const fs::path dir = detail::_start_project(tmp.path(), std::string("Pier"), "");
    EXPECT_EQ(dir, tmp / "Pier_3");
    EXPECT_EQ(read_file(tmp / "Pier_1"), "a file");
    EXPECT_TRUE(fs::is_symlink(tmp / "Pier_2"));
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    EXPECT_EQ(read_json(dir / "Pier_3.tsy")["display_name"], "Pier 3");
}

TEST(StartProject, ConcurrentCreatorsNeverShareAFolder) {
    TempDir tmp;
    constexpr int kThreads = 8;
    std::vector<fs::path> made(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { made[i] = detail::_start_project(tmp.path(), std::string("Dock"), ""); });
    for (auto& t : threads) t.join();
    std::set<fs::path> distinct(made.begin(), made.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    for (const auto& dir : made) {
        int files = 0;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".tsy") ++files;
        EXPECT_EQ(files, 1) << dir;
        EXPECT_EQ(read_json(*project_file(dir))["display_name"], "Dock " + dir.filename().string().substr(5));
    }
}

// An edit that stood still past the lock's takeover after it read the file and made its
// change, while another host took the lock over and saved its own edit: it publishes
// nothing then, waits for the lock again, makes its change on the other host's file and
// succeeds, both edits kept. (The other host is played here by what it leaves on disk: its
// record in the lock and its saved file.)
TEST(ProjectFile, AnEditThatLostItsLockReadsAgainUnderTheLock) {
    TempDir tmp;
    const fs::path dir = tmp / "p";
    fs::create_directories(dir);
    write_project_json(dir, Json{{"display_name", "p"}});
    const fs::path record = dir / ".tessaly" / "project.lock.owner";
    std::thread released;
    int calls = 0;
    logging::LogCapture capture;
    detail::_edit_project_json(dir, [&](Json& doc) {
        doc["a"] = ++calls;
        if (calls > 1) return;
        Json theirs = *process_owner::read_record(record);
        theirs["owner"]["host"] = "hostb";
        theirs["owner"]["pid"] = 2;
        theirs["owner"]["pid_ns"] = "pid:[1]";
        theirs["owner"]["nonce"] = "theirs";
        write_file(record, json::dumps(theirs));
        Json saved = *read_project_json(dir);
        saved["b"] = true;
        json_state::write(*project_file(dir), saved);
        released = std::thread([record] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            fs::remove(record);
        });
    });
    released.join();
    const Json doc = *read_project_json(dir);
    EXPECT_EQ(doc.value("b", false), true) << doc.dump();
    EXPECT_EQ(doc.value("a", 0), 2) << doc.dump();
    EXPECT_TRUE(capture.contains("host hostb, pid 2"));
}

TEST(ProjectFile, MtimeOrZero) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    set_mtime(tmp / "f", 1234);
    EXPECT_DOUBLE_EQ(detail::_mtime_or_zero(tmp / "f"), 1234.0);
    EXPECT_DOUBLE_EQ(detail::_mtime_or_zero(tmp / "missing"), 0.0);
}

}  // namespace project_file_test
}  // namespace tsy::project
