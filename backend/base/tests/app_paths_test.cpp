#include "backend/base/core/app_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace app_paths_test {

namespace fs = std::filesystem;

using tsy::testing::ScopedEnv;

// The install root is found from the program's own file at run time: a development
// marker above it names the tree, and without one the root is two levels above it.
TEST(AppPaths, InstallRootIsFoundBesideTheProgram) {
    tsy::testing::TempDir tmp;
    const fs::path installed = tmp / "opt/tessaly";
    tsy::testing::write_file(installed / "backend/libtessaly.so", "");
    EXPECT_EQ(tsy::app_paths::detail::install_root_for(installed / "backend/libtessaly.so"), installed);

    const fs::path build = tmp / "checkout/build";
    tsy::testing::write_file(build / tsy::app_paths::DEV_ROOT_MARKER, (tmp / "checkout").string() + "\n");
    tsy::testing::write_file(build / "backend/project/project_tests", "");
    EXPECT_EQ(tsy::app_paths::detail::install_root_for(build / "backend/project/project_tests"), tmp / "checkout");
    tsy::testing::write_file(build / "app" / tsy::app_paths::DEV_ROOT_MARKER, "../..\n");  // relative: from its folder
    EXPECT_EQ(tsy::app_paths::detail::install_root_for(build / "app/tessaly-app"), tmp / "checkout");

    // This test program lies in a build tree: its marker, not a compiled path, says where.
    const fs::path self = tsy::app_paths::executable_path();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(tsy::app_paths::install_root(), tsy::app_paths::detail::install_root_for(self));
}

// An installed tree: the install marker at its top decides for the programs in it and one
// folder below it, wherever the tree lies, before any development marker above it.
TEST(AppPaths, InstallRootOfAnInstalledTree) {
    tsy::testing::TempDir tmp;
    const fs::path build = tmp / "checkout/build";
    const fs::path tree = build / "staged/opt/tessaly";  // installed below a build folder, even
    tsy::testing::write_file(build / tsy::app_paths::DEV_ROOT_MARKER,
                             (tmp / "checkout").string() + "\n" + build.string() + "\n");
    tsy::testing::write_file(tree / tsy::app_paths::INSTALL_MARKER, "");
    struct Case {
        fs::path program;
        fs::path root;
    };
    const Case cases[] = {
        {tree / "Tessaly", tree},
        {tree / "bin/tessaly-app", tree},
        {tree / "cli/alphahost", tree},
        {tree / "lib/libtsy_core.so", tree},
        {build / "app/tessaly-app", tmp / "checkout"},
    };
    for (const Case& c : cases) EXPECT_EQ(tsy::app_paths::detail::install_root_for(c.program), c.root) << c.program;
}

// The build's marker names the build folder it was written in: a copy of the folder (or
// the folder moved) takes nothing from it, and its programs' root is the copy itself.
TEST(AppPaths, ACopiedBuildFolderDoesNotTakeTheCheckoutForItsRoot) {
    tsy::testing::TempDir tmp;
    const fs::path build = tmp / "checkout/build";
    const std::string marker = (tmp / "checkout").string() + "\n" + build.string() + "\n";
    tsy::testing::write_file(build / tsy::app_paths::DEV_ROOT_MARKER, marker);
    tsy::testing::write_file(tmp / "copy" / tsy::app_paths::DEV_ROOT_MARKER, marker);
    EXPECT_EQ(tsy::app_paths::dev_root_from_marker(build / "app"), tmp / "checkout");
    EXPECT_EQ(tsy::app_paths::dev_build_folder(build / "app"), build);
    EXPECT_EQ(tsy::app_paths::dev_root_from_marker(tmp / "copy/app"), std::nullopt);
    EXPECT_EQ(tsy::app_paths::dev_build_folder(tmp / "copy/app"), std::nullopt);
    EXPECT_EQ(tsy::app_paths::detail::install_root_for(tmp / "copy/app/tessaly-app"), tmp / "copy");
}

// A FIFO, or a link to a device, where the program looks for its development marker (in
// any folder above it, /tmp included) or for its settings: the look answers at once. A
// marker that is no file names nothing, so the root is found as without one; settings that
// are no file are refused naming the file.
TEST(AppPaths, AFifoOrADeviceAtTheMarkerOrTheSettingsIsAnsweredAtOnce) {
    struct Case {
        const char* name;
        std::string at;   // "marker" or "settings"
        std::string put;  // "fifo" or "device"
    };
    const Case cases[] = {
        {"a FIFO at the development marker", "marker", "fifo"},
        {"a link to a device at the development marker", "marker", "device"},
        {"a FIFO at the settings", "settings", "fifo"},
        {"a link to a device at the settings", "settings", "device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp;
        const fs::path program = tmp / "shared/opt/tessaly/bin/tessaly-app";
        tsy::testing::write_file(program, "");
        const fs::path file = c.at == "marker" ? tmp / "shared" / tsy::app_paths::DEV_ROOT_MARKER
                                               : tmp / "config/Tessaly/settings.json";
        fs::create_directories(file.parent_path());
        if (c.put == "fifo")
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", file);
        std::future<std::string> look = std::async(std::launch::async, [&]() -> std::string {
            if (c.at == "marker") return tsy::app_paths::detail::install_root_for(program).string();
            try {
                tsy::app_paths::SettingsStore(file).value("models_path");
                return "read";
            } catch (const tsy::UnreadableJSON& e) {
                return e.what();
            }
        });
        if (look.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            const int end = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (end >= 0) ::close(end);
            ADD_FAILURE() << "the look waited";
        }
        const std::string answer = look.get();
        if (c.at == "marker")
            EXPECT_EQ(answer, (tmp / "shared/opt/tessaly").string()) << "the root as without a marker";
        else
            EXPECT_NE(answer.find(file.string()), std::string::npos) << answer;
    }
}

TEST(AppPaths, LocalAppDirFollowsXdgDataHome) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u/.local/share/Tessaly"},
        {"/data/x", "/data/x/Tessaly"},
        {"   ", "/home/u/.local/share/Tessaly"},
        {"relative/dir", "/home/u/.local/share/Tessaly"},  // XDG: a relative value is ignored
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(tsy::app_paths::local_app_dir(), c.expected) << c.xdg.value_or("(unset)");
    }
}

// A farm session keeps the scratch folder its node gave it in TMPDIR and needs no writable
// home for it; only without one does it make its own. A home that cannot take caches
// leaves the cache variable alone.
TEST(AppPaths, TheNodesScratchFolderIsKeptAndAnUnwritableHomeIsNoFailure) {
    tsy::testing::TempDir tmp;
    tsy::testing::write_file(tmp / "not-a-folder", "");
    fs::create_directories(tmp / "scratch");
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir;
        fs::path data_home;
        std::optional<std::string> expected_tmpdir;  // none: the call fails
        std::string expected_cache;
    };
    const std::string data = (tmp / "data").string();
    const Case cases[] = {
        {"node scratch, home unwritable", (tmp / "scratch").string(), tmp / "not-a-folder/share",
         (tmp / "scratch").string(), "/was/there"},
        {"node scratch, home writable", (tmp / "scratch").string(), tmp / "data", (tmp / "scratch").string(),
         data + "/Tessaly/cache"},
        {"no scratch", std::nullopt, tmp / "data", data + "/Tessaly/tmp", data + "/Tessaly/cache"},
        {"scratch gone", (tmp / "gone").string(), tmp / "data", data + "/Tessaly/tmp", data + "/Tessaly/cache"},
        {"no scratch, home unwritable", std::nullopt, tmp / "not-a-folder/share", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ScopedEnv env{{"TMPDIR", c.tmpdir}, {"XDG_DATA_HOME", c.data_home.string()}, {"XDG_CACHE_HOME", "/was/there"}};
        if (!c.expected_tmpdir) {
            EXPECT_THROW(tsy::app_paths::keep_temp_and_caches_ours(), fs::filesystem_error) << c.name;
            continue;
        }
        ASSERT_NO_THROW(tsy::app_paths::keep_temp_and_caches_ours()) << c.name;
        EXPECT_EQ(std::string(std::getenv("TMPDIR")), *c.expected_tmpdir) << c.name;
        EXPECT_TRUE(fs::is_directory(*c.expected_tmpdir)) << c.name;
        EXPECT_EQ(std::string(std::getenv("XDG_CACHE_HOME")), c.expected_cache) << c.name;
    }
}

}  // namespace app_paths_test
