/*
 * Checks where the chosen models and runtime folders are stored and what engine children get in
 * their environment. The setters write to a machine-wide JSON file; the models setter falls back
 * to a per-user file when that cannot be written, while the runtime setter raises. The tests steer
 * this through ProgramData and the platform's machine folder, then read the files back and compare
 * the folder the library reports. Working directory, umask and environment belong to the whole
 * process, so a test that changes one has to put it back, which for variables the sandbox does.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/weightdirs/tests/test_support.h"
#include "launcher/tsy_paths/platform.h"

namespace settings_test {

namespace fs = std::filesystem;
namespace wd = tsy::weightdirs;
using tsy::Json;
using wdtest::slurp;
using wdtest::touch;

class Settings : public wdtest::Sandbox {
protected:
    // Parsed, so that spacing in the file does not matter; tests that care about the exact text
    // use slurp.
    Json read(const fs::path& p) { return tsy::json::loads(slurp(p)); }
    void write(const fs::path& p, const std::string& text) { touch(p, text); }
    // ProgramData names a file, so nothing can be created below it.
    void lock_machine_file() {
        touch(base_ / "pd_file");
        env("ProgramData", (base_ / "pd_file").string());
    }
    // Narrowed to one logger and one level, so that records from elsewhere do not upset the
    // counts.
    std::vector<std::string> warnings(const tsy::logging::LogCapture& cap) {
        return cap.messages("backend.weightdirs", tsy::logging::Level::warning);
    }
};

TEST_F(Settings, ModelsDirJoinsTheMachineFileAndClearsTheUserOverride) {
    // The "site" key has no meaning for the setter and must survive the rewrite, as must the
    // runtime folder stored beside it.
    write(machine_file_, R"({"runtime_dir": "/rt", "site": 7})");
    write(user_file_, R"({"override_machine": true, "models_dir": "/old"})");
    EXPECT_EQ(wd::set_models_dir(fs::path("/m")), machine_file_);
    // Compares the exact text: two-space indent, the new key after the existing ones and no line
    // break at the end.
    EXPECT_EQ(slurp(machine_file_),
              "{\n  \"runtime_dir\": \"/rt\",\n  \"site\": 7,\n  \"models_dir\": \"/m\"\n}");
    // A left-over override would hide the folder just written to the machine file, so a successful
    // machine write has to remove the per-user file.
    EXPECT_FALSE(fs::exists(user_file_));
    EXPECT_EQ(wd::external_models_dir(), fs::path("/m"));

    EXPECT_EQ(wd::set_models_dir(fs::path("/n")), machine_file_);  // replaced in place
    EXPECT_EQ(read(machine_file_), tsy::json::loads(R"({"runtime_dir": "/rt", "site": 7, "models_dir": "/n"})"));

    // Clearing removes the key and does not store a null, and the other keys stay.
    EXPECT_EQ(wd::set_models_dir(std::nullopt), machine_file_);
    EXPECT_EQ(read(machine_file_), tsy::json::loads(R"({"runtime_dir": "/rt", "site": 7})"));
    // With no folder in either file, the variable supplies the answer.
    env("TESSALY_MODELS_PATH", "/from_env");
    EXPECT_EQ(wd::external_models_dir(), fs::path("/from_env"));
}

TEST_F(Settings, ChosenValueForms) {
    // The home sign is expanded through HOME, which points into the sandbox. A relative path stays
    // relative, an empty one is stored as ".", and "/a//b/" loses its doubled and trailing
    // slashes.
    const std::pair<std::string, std::string> cases[] = {
        {"~/weights", (base_ / "home" / "weights").string()},
        {"rel/dir", "rel/dir"},
        {"", "."},
        {"/a//b/", "/a/b"},
    };
    for (const auto& [given, stored] : cases) {
        wd::set_models_dir(fs::path(given));
        EXPECT_EQ(read(machine_file_)["models_dir"], stored) << given;
        wd::set_runtime_dir(fs::path(given));
        EXPECT_EQ(read(machine_file_)["runtime_dir"], stored) << given;
    }
}

TEST_F(Settings, UnwritableMachineFileFallsBackPerUser) {
    lock_machine_file();
    tsy::logging::LogCapture cap;
    // The returned path is how a caller learns which of the two files took the value.
    EXPECT_EQ(wd::set_models_dir(fs::path("/mine")), user_file_);
    EXPECT_EQ(slurp(user_file_), "{\n  \"override_machine\": true,\n  \"models_dir\": \"/mine\"\n}");
    // An assertion that ends the test, because the next check reads the first element.
    ASSERT_EQ(warnings(cap).size(), 1u);
    // Searching backwards from position 0 and finding the text at 0 means "starts with", so the
    // rest of the message is free to vary.
    EXPECT_EQ(warnings(cap)[0].rfind("machine config " + (base_ / "pd_file").string() +
                                         "/Tessaly/Config/config.json not writable; using per-user fallback",
                                     0),
              0u);
    EXPECT_EQ(wd::external_models_dir(), fs::path("/mine"));

    // Clearing leaves only the override, which hides the machine file's folder.
    EXPECT_EQ(wd::set_models_dir(std::nullopt), user_file_);
    EXPECT_EQ(read(user_file_), tsy::json::loads(R"({"override_machine": true})"));
    EXPECT_EQ(wd::external_models_dir(), std::nullopt);

    // Once the machine file can be written again, the stale override goes.
    env("ProgramData", program_data_.string());
    EXPECT_EQ(wd::set_models_dir(fs::path("/shared")), machine_file_);
    EXPECT_FALSE(fs::exists(user_file_));
    EXPECT_EQ(wd::external_models_dir(), fs::path("/shared"));
}

TEST_F(Settings, UnwritableMachineFileFailsTheRuntimeSetter) {
    lock_machine_file();
    // Unlike the models folder, the runtime folder has no per-user fallback: the error reaches the
    // caller and no per-user file is left behind.
    EXPECT_THROW(wd::set_runtime_dir(fs::path("/rt")), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(user_file_));
}

TEST_F(Settings, StaleOverrideThatCannotBeRemovedIsReported) {
    touch(user_file_ / "blocker");  // a folder in the file's place: neither removed nor replaced
    tsy::logging::LogCapture cap;
    EXPECT_EQ(wd::set_models_dir(fs::path("/m")), machine_file_);
    // The machine write still counts as done; the override that stayed behind is only warned
    // about.
    ASSERT_EQ(warnings(cap).size(), 1u);
    EXPECT_EQ(warnings(cap)[0].rfind("Could not clear stale per-user models override at " +
                                         user_file_.string(),
                                     0),
              0u);
    EXPECT_EQ(read(machine_file_)["models_dir"], "/m");
}

TEST_F(Settings, ARelativeProgramDataPlantsNoFolder) {
    // A relative value would be resolved against the working directory. The test therefore steps
    // into an empty folder, where anything created by mistake shows up.
    env("ProgramData", "pd");
    const fs::path cwd = base_ / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    tsy::logging::LogCapture cap;
    fs::path written;
    // An exception escaping here would end the test before the old working directory is restored,
    // and later tests would start in a folder that has been removed. The runtime call below is
    // caught for the same reason and to keep its message.
    EXPECT_NO_THROW(written = wd::set_models_dir(fs::path("/m")));
    bool runtime_refused = false;
    std::string runtime_error;
    try {
        wd::set_runtime_dir(fs::path("/rt"));
    } catch (const fs::filesystem_error& e) {
        runtime_refused = true;
        runtime_error = e.what();
    }
    fs::current_path(before);
    EXPECT_EQ(written, user_file_);
    EXPECT_EQ(read(user_file_)["models_dir"], "/m");
    // The count is taken after both calls: the fallback of the models setter warns once and the
    // refused runtime setter adds no warning.
    EXPECT_EQ(warnings(cap).size(), 1u);
    EXPECT_TRUE(runtime_refused);
    EXPECT_NE(runtime_error.find("ProgramData names a relative folder"), std::string::npos) << runtime_error;
    EXPECT_TRUE(fs::is_empty(cwd));
}

// Without ProgramData the machine file is the platform's own, an absolute place, whatever
// folder the program runs from.
TEST_F(Settings, WithoutProgramDataThePlatformsMachineFolderIsWritten) {
    // Replaces only the machine data folder. It is declared before the scoped object that refers
    // to it, so it is destroyed after it.
    struct MachineFolderAt : tsy::platform::Platform {
        fs::path dir;
        fs::path machine_data_dir() const override { return dir; }
    } platform;
    platform.dir = base_ / "etc";
    tsy::platform::ScopedPlatform scoped(platform);
    // ProgramData has to be unset, since the sandbox sets it and the platform's folder is used
    // only without it.
    env("ProgramData", std::nullopt);
    const fs::path cwd = base_ / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    fs::path written;
    EXPECT_NO_THROW(written = wd::set_runtime_dir(fs::path("/rt")));
    fs::current_path(before);
    EXPECT_EQ(written, base_ / "etc/Tessaly/Config/config.json");
    EXPECT_EQ(read(written)["runtime_dir"], "/rt");
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(Settings, MachineFileIsCreatedWithItsFoldersAndTheSystemsPermissions) {
    // The sandbox names this folder without creating it; if it existed, the creation of the parent
    // folders would go untested.
    ASSERT_FALSE(fs::exists(program_data_));
    // A fixed mask makes the result predictable: 0666 without the bits of 022 gives 0644. A file
    // made private to its owner at 0600 and then moved into place would fail the check below.
    const mode_t mask = ::umask(022);
    wd::set_runtime_dir(fs::path("/rt"));
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(machine_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read(machine_file_), tsy::json::loads(R"({"runtime_dir": "/rt"})"));
}

TEST_F(Settings, PathEnvForEngineChildren) {
    // A spelling in another case must not reach the children either, so both forms are checked as
    // absent while no models folder is set.
    env("tessaly_models_path", "/stray");
    tsy::tsy_paths::Environ out = wd::apply_path_env();
    // Nothing names a runtime folder, so the default below the install root is filled in.
    EXPECT_EQ(out.at("TESSALY_RUNTIME_PATH"), (install_ / "runtime").string());
    EXPECT_TRUE(out.count("TESSALY_PROJECTS_PATH"));
    EXPECT_FALSE(out.count("TESSALY_MODELS_PATH"));
    EXPECT_FALSE(out.count("tessaly_models_path"));
    EXPECT_EQ(out.at("HOME"), (base_ / "home").string());

    out = wd::apply_path_env(tsy::tsy_paths::Environ{{"TESSALY_RUNTIME_PATH", "/given"}, {"EXTRA", "1"}});
    // A runtime folder in the given environment is kept as long as the settings name none.
    EXPECT_EQ(out.at("TESSALY_RUNTIME_PATH"), "/given");
    EXPECT_EQ(out.at("EXTRA"), "1");
    wd::set_runtime_dir(fs::path("/machine_rt"));
    wd::set_models_dir(fs::path("/machine_models"));
    out = wd::apply_path_env(std::vector<std::pair<std::string, std::string>>{{"TESSALY_RUNTIME_PATH", "/given"}});
    // Once the machine file names a runtime folder, it replaces the value in the given
    // environment.
    EXPECT_EQ(out.at("TESSALY_RUNTIME_PATH"), "/machine_rt");
    EXPECT_EQ(out.at("TESSALY_MODELS_PATH"), "/machine_models");
}

}  // namespace settings_test
