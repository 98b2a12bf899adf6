/*
 * Checks where models are searched for, where they are written, and where machine-built and
 * runtime files go. Search roots lead to an ordered list of models folders, from which
 * resolve_models_path picks a copy, while models_write_dir settles on one folder for writing. The
 * tests steer all this through environment variables and through files placed in the sandbox
 * folders. Order matters inside several tests, since they change a setting or a folder between two
 * calls and compare the answers.
 */
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/weightdirs/tests/test_support.h"
#include "launcher/tsy_paths/platform.h"

namespace locations_test {

namespace fs = std::filesystem;
namespace wd = tsy::weightdirs;
using wdtest::touch;

class Locations : public wdtest::Sandbox {
protected:
    void configure_external(const fs::path& folder) {
        env("TESSALY_MODELS_PATH", folder.string());
    }
    // Finds write-test files left behind in a folder. The iterator throws when the folder does not
    // exist, so a caller has to make sure of that first.
    std::vector<std::string> probe_files(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(".write_probe_", 0) == 0)
                out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(Locations, ModelsDirsWithoutExtraRoots) {
    EXPECT_EQ(wd::search_roots(), std::vector<fs::path>{install_});
    EXPECT_EQ(wd::models_dirs(),
              (std::vector<fs::path>{install_ / "models", "/models", user_models_}));

    // The configured folder goes after "/models" but before the per-user folder, which stays last.
    configure_external(base_ / "external");
    EXPECT_EQ(wd::models_dirs(), (std::vector<fs::path>{install_ / "models", "/models",
                                                        base_ / "external", user_models_}));
}

TEST_F(Locations, ExtraRootsComeFirstTrimmedExpandedAndOnce) {
    const fs::path a = base_ / "a", b = base_ / "b";
    // A blank piece is skipped, white space around a piece is not part of the folder,
    // "~" is the home folder, and a folder named twice stays at its first place.
    env("TESSALY_MODELS_ROOTS",
        a.string() + ":: :  ~/proj :" + " " + b.string() + " :" + a.string() + "/");
    const fs::path home_proj = base_ / "home" / "proj";
    // The variable splits into six pieces: a, an empty one, a blank one, ~/proj, b and a again
    // with a trailing slash. Two are skipped and one is a repeat, which leaves three, and the
    // install comes last.
    EXPECT_EQ(wd::search_roots(), (std::vector<fs::path>{a, home_proj, b, install_}));
    configure_external(b / "models");  // also reached as a root's "models": listed once
    EXPECT_EQ(wd::models_dirs(),
              (std::vector<fs::path>{a / "models", home_proj / "models", b / "models",
                                     install_ / "models", "/models", user_models_}));
}

TEST_F(Locations, ARelativeRootIsTheFolderItNamesHere) {
    // Relative pieces are taken from the current directory, and "studio/roots/./a/" loses its "."
    // and its trailing slash on the way.
    env("TESSALY_MODELS_ROOTS", "studio/roots/./a/:b");
    const fs::path here = fs::current_path();
    EXPECT_EQ(wd::search_roots(), (std::vector<fs::path>{here / "studio/roots/a", here / "b", install_}));
    EXPECT_EQ(wd::models_dirs().front(), here / "studio/roots/a/models");
}

TEST_F(Locations, ProjectRootStandsInForTheInstall) {
    const fs::path proj = base_ / "proj";
    configure_external(base_ / "external");
    // A project root passed in replaces the install only; "/models", the configured folder and the
    // per-user folder still follow it.
    EXPECT_EQ(wd::search_roots(proj), std::vector<fs::path>{proj});
    EXPECT_EQ(wd::models_dirs(proj), (std::vector<fs::path>{proj / "models", "/models",
                                                            base_ / "external", user_models_}));
}

TEST_F(Locations, InstallAtTheDriveRootListsItsModelsOnce) {
    // For a root of "/" the root's own models folder and the one at the top of the drive are the
    // same path, which would otherwise be listed twice.
    EXPECT_EQ(wd::software_disk_models_dir(fs::path("/")), fs::path("/models"));
    EXPECT_EQ(wd::models_dirs(fs::path("/")), (std::vector<fs::path>{"/models", user_models_}));
    // A relative root has no drive to look at, so the answer is its own models folder.
    EXPECT_EQ(wd::software_disk_models_dir(fs::path("rel/root")), fs::path("rel/root/models"));
}

TEST(PathKey, SpellingsOfOneFolder) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case linux_cases[] = {
        {"/x/y", "/x//y/", true},
        {"/x/./y", "/x/y", true},
        {"/x/../y", "/y", false},  // ".." may cross a link: never folded away
        {"/X/y", "/x/y", false},
    };
    // These cases have to run before the fake platform is put in place, because backslashes and
    // letter case are treated differently there.
    for (const Case& c : linux_cases)
        EXPECT_EQ(wd::detail::_path_key(c.a) == wd::detail::_path_key(c.b), c.same) << c.a << " " << c.b;

    struct FakeWindows : tsy::platform::Platform {
        bool is_windows() const override { return true; }
        bool is_linux() const override { return false; }
    } fake;
    // Declared after the fake, so it is destroyed first and never outlives the object it refers
    // to.
    tsy::platform::ScopedPlatform scoped(fake);
    const Case windows_cases[] = {
        {"C:/Models/Sam", "c:\\models\\sam\\", true},
        {"C:\\a\\.\\b", "c:/A/B", true},
        {"C:/a", "D:/a", false},
    };
    for (const Case& c : windows_cases)
        EXPECT_EQ(wd::detail::_path_key(c.a) == wd::detail::_path_key(c.b), c.same) << c.a << " " << c.b;
}

TEST_F(Locations, WriteDirIsTheExternalFolderUntouched) {
    const fs::path ext = base_ / "nowhere" / "models";
    configure_external(ext);
    // Marks the run as a shipped build, to show that a configured folder wins even then. It is
    // returned as given, neither created nor replaced by a fallback.
    env("TESSALY_BUILD", "1");
    EXPECT_EQ(wd::models_write_dir(), ext);
    EXPECT_FALSE(fs::exists(base_ / "nowhere"));
}

TEST_F(Locations, WriteDirOfADevelopmentCheckoutIsNotCreated) {
    // With neither the build marker nor TESSALY_BUILD, the answer is the plain path and nothing is
    // written to disk.
    EXPECT_EQ(wd::models_write_dir(), install_ / "models");
    EXPECT_FALSE(fs::exists(install_ / "models"));
}

TEST_F(Locations, ShippedInstallThatCannotWriteGoesPerUserAndKeepsTheAnswer) {
    // The marker file has the same effect as TESSALY_BUILD in the next test: the install counts as
    // shipped, so writing is tried out first.
    touch(install_ / "build.marker");
    touch(install_ / "models");  // a file where the folder should be: no write is possible
    EXPECT_EQ(wd::models_write_dir(), user_models_);
    EXPECT_FALSE(fs::exists(user_models_));  // the per-user folder is not probed

    // From here on the install could be written to, so only an answer kept from the first call
    // explains the same result.
    fs::remove(install_ / "models");
    fs::create_directories(install_ / "models");
    EXPECT_EQ(wd::models_write_dir(), user_models_);  // probed once per process
}

TEST_F(Locations, ShippedInstallWithoutModelsFolderCreatesItOnce) {
    env("TESSALY_BUILD", "1");
    EXPECT_EQ(wd::models_write_dir(), install_ / "models");
    ASSERT_TRUE(fs::is_directory(install_ / "models"));
    // The write test must clean up after itself, or its files would pile up among the models.
    EXPECT_TRUE(probe_files(install_ / "models").empty());
}

TEST_F(Locations, ResolveModelsPathRefusesPathsThatLeaveTheFolder) {
    // "a/.." would end up inside the folder and is refused all the same: a ".." component is
    // rejected, not folded. Absolute paths are refused because joining one to a folder with the /
    // operator drops the folder.
    for (const char* bad : {"..", "../x", "a/../b", "a/..", "/abs/x", "/"}) {
        try {
            wd::resolve_models_path(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "models-relative path required: '" + std::string(bad) + "'");
        }
    }
    // Dots count only when they make up a whole component, so "a..b" and "..a" are ordinary names.
    for (const char* good : {"a..b", "..a/b", "b..", "x/...", "x/.y"})
        EXPECT_EQ(wd::resolve_models_path(good), install_ / "models" / good) << good;
}

TEST_F(Locations, ResolveModelsPathTakesTheFirstCopyWithContent) {
    // A folder holding nothing but .gitkeep counts as empty, so the search goes on to the per-user
    // copy.
    touch(install_ / "models" / "lora" / ".gitkeep");
    touch(user_models_ / "lora" / "a.safetensors");
    EXPECT_EQ(wd::resolve_models_path("lora"), user_models_ / "lora");

    // A file wins at its own folder even when a later folder holds a populated folder.
    touch(install_ / "models" / "weights.bin");
    touch(user_models_ / "weights.bin" / "part");
    EXPECT_EQ(wd::resolve_models_path("weights.bin"), install_ / "models" / "weights.bin");

    // With no copy anywhere the caller still gets a path, and asking for it creates nothing.
    EXPECT_EQ(wd::resolve_models_path("nowhere/x"), install_ / "models" / "nowhere" / "x");
    EXPECT_FALSE(fs::exists(install_ / "models" / "nowhere"));
}

TEST_F(Locations, BuiltDirs) {
    // The row's built_rel_path, "models/sam3.1/sam3_trt", loses its prefix and is placed under the
    // per-user folder.
    EXPECT_EQ(wd::built_dir("sam3"), user_models_ / "sam3.1" / "sam3_trt");
    configure_external(base_ / "external");  // machine-built files never go there
    EXPECT_EQ(wd::built_dir("mematte_s_real"), user_models_ / "mematte" / "mematte_trt");
    try {
        wd::built_dir("void_pass1");
        FAIL() << "no error";
    } catch (const tsy::KeyError& e) {
        // Here key() carries a full sentence, because the model is known and only its built folder
        // is absent.
        EXPECT_EQ(e.key(), "model 'void_pass1' has no folder for machine-built files");
    }
    EXPECT_THROW(wd::built_dir("nope"), tsy::KeyError);
}

// The prefix is removed once, so "models/models/x" keeps its second "models". It has to match
// exactly, with a lower-case name and a forward slash; a bare "models" stays as it is.
TEST(StripModelsPrefix, OnlyOneExactPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"models/sam3.1", "sam3.1"}, {"sam3.1", "sam3.1"}, {"models/models/x", "models/x"},
        {"models", "models"},        {"Models/x", "Models/x"}, {"models\\x", "models\\x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(wd::detail::_strip_models_prefix(in), out) << in;
}

TEST_F(Locations, RuntimeFollowsTheConfiguredFolder) {
    EXPECT_EQ(wd::runtime_dir(), install_ / "runtime");
    EXPECT_EQ(wd::optional_component_dir("gpu_fg"), install_ / "runtime" / "optional" / "gpu_fg");
    // Set after the first lookups, so the runtime folder must be read from the environment on each
    // call.
    env("TESSALY_RUNTIME_PATH", (base_ / "rt").string());
    EXPECT_EQ(wd::external_runtime_dir(), base_ / "rt");
    EXPECT_EQ(wd::optional_component_dir("gpu_fg"), base_ / "rt" / "optional" / "gpu_fg");
}

}  // namespace locations_test
