// Where the matting host looks for its engine packages: an install tree stands alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/app_paths.h"
#include "backend/base/tests/support.h"
#include "cli/alphahost/package_library.h"

namespace package_library_test {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Compares whole lists, so both the places and their order are fixed: the given path, then the
// program's folder, then the tree's lib folder or the compiled-in path. The library file is never
// created, so a place is listed whether or not it exists.
TEST(PackagePlaces, AnInstallTreeNeverTriesTheBuildFolder) {
    TempDir dir("tsy-packages");
    const fs::path build = dir.path() / "build";
    const fs::path tree = dir.path() / "tessaly-0.1";
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(build / "cli" / "alphahost");
    fs::create_directories(build / "engines" / "mematte");
    fs::create_directories(tree / "cli");
    fs::create_directories(plain);
    // The marker sits at the top of the build folder and names two folders, one per line, while
    // the program in the cases runs two levels below it.
    write_file(build / tsy::app_paths::DEV_ROOT_MARKER, dir.path().string() + "\n" + build.string() + "\n");
    write_file(tree / tsy::app_paths::INSTALL_MARKER, "");
    const std::string lib = "libmematte_cpu.so";
    const std::string built = (build / "engines" / "mematte" / lib).string();
    // Lies outside the marked build folder, so the build tree case using it expects the program's
    // folder alone.
    const std::string elsewhere = (dir.path() / "other-build" / lib).string();

    struct Case {
        const char* name;
        std::string given;
        fs::path program_folder;
        std::string built;
        std::vector<fs::path> expected;
    };
    // In the first case the program is in tree/cli, giving tree/cli and then tree/lib; built is
    // passed too but must not appear. With no program folder even built is dropped, and the list
    // is empty.
    const std::vector<Case> cases = {
        {"install tree", "", tree / "cli", built, {tree / "cli" / lib, tree / "lib" / lib}},
        {"install tree with the variable", "/opt/p/" + lib, tree / "cli", built,
         {"/opt/p/" + lib, tree / "cli" / lib, tree / "lib" / lib}},
        {"program at the tree's top", "", tree, built, {tree / lib, tree / "lib" / lib}},
        {"build tree", "", build / "cli" / "alphahost", built, {build / "cli" / "alphahost" / lib, built}},
        {"build tree, package compiled elsewhere", "", build / "cli" / "alphahost", elsewhere,
         {build / "cli" / "alphahost" / lib}},
        {"folder of neither kind", "", plain, built, {plain / lib}},
        {"no program folder", "", fs::path(), built, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ah::package_places(c.given, c.program_folder, lib, c.built), c.expected) << c.name;
    }
}

TEST(PackagePlaces, TheErrorNamesEveryPlaceTried) {
    tsy::testing::ScopedEnv env("TESSALY_TEST_PACKAGE", "/nowhere/libnone.so");
    try {
        // The callback accepts anything, so a failure can't come from it.
        ah::open_package_library("TESSALY_TEST_PACKAGE", "libnone.so", "", "Test", [](void*, std::string&) {
            return true;
        });
        FAIL() << "nothing should load";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("the Test package could not be loaded: /nowhere/libnone.so does not exist; "),
                  std::string::npos)
            << text;
        // Searching from the first "; " skips the variable's path, so this needs a second place in
        // the text. Only its tail is matched, as its folder depends on where the test program
        // lies.
        EXPECT_NE(text.find("/libnone.so does not exist", text.find("; ")), std::string::npos) << text;
    }
}

}  // namespace package_library_test
