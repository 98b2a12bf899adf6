/*
 * Checks how the folders of an installation are worked out (service, settings, home, runtime,
 * models, projects, scratch, sources and ComfyUI) and how the answers reach a child process.
 * Variables mostly come in through an explicit Environ map, so rows need not touch the process
 * environment, which is read when no map is given. Where several sources compete, tables pin their
 * order, and the settings files are wiped before each row so that none inherits another's.
 * Refusals are checked by error code and by the path or text they name, along with what was left
 * untouched on disk.
 */
#include "launcher/tsy_paths/tsy_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <future>

#include "launcher/tsy_paths/platform.h"
#include "launcher/tsy_paths/scratch_dir.h"
#include "launcher/tests/test_support.h"

namespace tsy_paths_test {

namespace fs = std::filesystem;
using tsy::testing::FakeWindows;
using tsy::testing::TempDir;
using tsy::testing::write_file;
using namespace tsy::tsy_paths;

// A missing HOME gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string home() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

// Turns a missing folder into a comparable, printable path, so that expected and actual can both
// be empty without a special case.
fs::path opt(const std::optional<fs::path>& p) { return p.value_or(fs::path("<none>")); }

// A settings layout in a temporary folder: machine settings under a private ProgramData
// and per-user settings under a private TESSALY_HOME, reached through an explicit map.
class SettingsTree : public ::testing::Test {
protected:
    // Only names are set here. Neither file exists until machine() or user() writes it, so a test
    // that calls neither runs without settings.
    void SetUp() override {
        env = {{"ProgramData", (tmp / "pd").string()}, {"TESSALY_HOME", (tmp / "home").string()}};
    }
    // The place must match what machine_config_path() derives from ProgramData, or the tests would
    // write a file that is never read.
    void machine(const std::string& json) { write_file(tmp / "pd/Tessaly/Config/config.json", json); }
    void user(const std::string& json) { write_file(tmp / "home/models_dir.json", json); }
    TempDir tmp;
    // Tests copy this map before adding a row's variables, so the base stays the same for the next
    // row.
    Environ env;
};

// ---------------------------------------------------------------- service folder

TEST(ServiceDir, CreatesOneLevelAndReturnsItsText) {
    TempDir tmp;
    EXPECT_EQ(service_dir(tmp.path()), (tmp / ".tessaly").string());
    EXPECT_TRUE(fs::is_directory(tmp / ".tessaly"));
    // A second call finds it and succeeds.
    EXPECT_EQ(service_dir(tmp.path()), (tmp / ".tessaly").string());
}

// With creation turned off the call is a pure computation of the name: a missing parent is no
// error, unlike in the test below.
TEST(ServiceDir, WithoutCreateTouchesNothing) {
    TempDir tmp;
    EXPECT_EQ(service_dir(tmp / "gone", false), (tmp / "gone/.tessaly").string());
    EXPECT_FALSE(fs::exists(tmp / "gone"));
}

// Just the last level may be made. Creating parents as well would bring back the folder of a
// deleted project.
TEST(ServiceDir, MissingParentRaisesAndCreatesNothing) {
    TempDir tmp;
    try {
        service_dir(tmp / "deleted-project");
        // FAIL() leaves the test by returning, not by throwing, so the handler below cannot
        // swallow it.
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        // The error names the service folder that could not be made, not the missing parent.
        EXPECT_EQ(e.path1(), tmp / "deleted-project/.tessaly");
    }
    EXPECT_FALSE(fs::exists(tmp / "deleted-project"));
}

// A received project may hold a link under the service folder's name: the locks, stamps
// and snapshots written there would land wherever it points. Refused, for a link to a
// folder and for one that leads nowhere, naming it; nothing is made at its target.
TEST(ServiceDir, ALinkUnderTheNameIsRefusedNotFollowed) {
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a folder");
        // A new folder for each pass, because both passes make a link of the same name.
        TempDir tmp;
        fs::create_directories(tmp / "clip");
        if (!dangling) fs::create_directories(tmp / "elsewhere");
        fs::create_directory_symlink(tmp / "elsewhere", tmp / "clip/.tessaly");
        try {
            service_dir(tmp / "clip");
            FAIL() << "the link was handed out as the service folder";
        } catch (const fs::filesystem_error& e) {
            // The code is not compared here; the wording and the path identify this refusal.
            EXPECT_NE(std::string(e.what()).find("leads out of the clip root"), std::string::npos) << e.what();
            EXPECT_EQ(e.path1(), tmp / "clip/.tessaly");
        }
        // The target must be as it was: still missing for the dangling link, still there for the
        // other.
        EXPECT_EQ(fs::exists(tmp / "elsewhere"), !dangling);
        // The order matters: is_empty() throws for a missing path, so the dangling case has to end
        // the expression first.
        EXPECT_TRUE(dangling || fs::is_empty(tmp / "elsewhere"));
    }
}

TEST(ServiceDir, NameTakenByAFileRaisesNamingIt) {
    TempDir tmp;
    write_file(tmp / ".tessaly", "not a folder");
    try {
        service_dir(tmp.path());
        FAIL() << "a file was handed out as the service folder";
    } catch (const fs::filesystem_error& e) {
        // mkdir reports a taken name the same way for a file and for a folder. Arriving at this
        // code means that the kind of the existing entry was looked at.
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
        EXPECT_EQ(e.path1(), tmp / ".tessaly");
        EXPECT_NE(std::string(e.what()).find((tmp / ".tessaly").string()), std::string::npos);
    }
    // The file is left in place; it is neither replaced nor removed to make room.
    EXPECT_TRUE(fs::is_regular_file(tmp / ".tessaly"));
}

TEST(ServiceDir, OnWindowsHidesOnlyAFolderItMade) {
    TempDir tmp;
    FakeWindows win;
    tsy::platform::ScopedPlatform scoped(win);
    service_dir(tmp.path());
    ASSERT_EQ(win.attributes_set.size(), 1u);
    EXPECT_EQ(win.attributes_set[0].first, tmp / ".tessaly");
    EXPECT_EQ(win.attributes_set[0].second, 2u);
    // This call finds the folder made above, so it must not set attributes again, and the list
    // keeps its single entry.
    service_dir(tmp.path());
    EXPECT_EQ(win.attributes_set.size(), 1u) << "an existing folder must stay unchanged";
}

// ---------------------------------------------------------------- settings files

TEST(ReadJsonObject, AnythingButAnObjectIsEmpty) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // dump of the result
    };
    // In the first row "b" stays before "a", so the writer's key order is kept and not sorted.
    // Damaged input gives an empty object as a whole, never the part read before the error. NaN
    // and infinities are the exception: they come out as null and the other keys survive.
    const std::vector<Case> cases = {
        {"object", R"({"b": 1, "a": "x"})", R"({"b":1,"a":"x"})"},
        {"array", "[1, 2]", "{}"},
        {"string", "\"text\"", "{}"},
        {"broken", "{\"a\": ", "{}"},
        {"empty", "", "{}"},
        {"bad utf8", "{\"a\": \"\xff\xfe\"}", "{}"},
        // Editors on some systems write one; the object after it is the settings.
        {"bom", "\xEF\xBB\xBF{\"a\": 1}", R"({"a":1})"},
        {"comment line", "// studio models\n{\"a\": 1}", "{}"},
        {"trailing comma", "{\"a\": 1,}", "{}"},
        // Other writers of settings files write non-finite numbers; the folders beside
        // them still count.
        {"non-finite numbers", R"({"models_dir": "/m", "gain": NaN, "top": -Infinity})",
         R"({"models_dir":"/m","gain":null,"top":null})"},
    };
    for (const auto& c : cases) {
        write_file(tmp / "f.json", c.content);
        EXPECT_EQ(read_json_object(tmp / "f.json").dump(), c.expected) << c.name;
    }
    // A missing file, a folder and an empty path all give the same empty object without throwing,
    // so callers can look up keys without checking first.
    EXPECT_EQ(read_json_object(tmp / "missing.json").dump(), "{}");
    EXPECT_EQ(read_json_object(tmp.path()).dump(), "{}") << "a folder";
    EXPECT_EQ(read_json_object("").dump(), "{}");
}

TEST(SettingsPaths, MachineAndUserFiles) {
    const Environ with = {{"ProgramData", "/srv/pd"}, {"TESSALY_HOME", "/srv/home"}};
    EXPECT_EQ(user_models_config_path(&with), fs::path("/srv/home/models_dir.json"));
    // Where ProgramData is not given, the platform's machine folder stands for it: never a
    // name that depends on the working folder.
    struct Case {
        const char* name;
        Environ env;
        bool windows;
        fs::path expected;
    };
    // The last row spells the variable PROGRAMDATA, which matches because Windows names ignore
    // case. On a POSIX host a backslash is an ordinary character, so "C:\\ProgramData" is one path
    // component and the joined names mix both separators.
    const std::vector<Case> cases = {
        {"given", with, false, "/srv/pd/Tessaly/Config/config.json"},
        {"given, trimmed", {{"ProgramData", " /srv/pd "}}, false, "/srv/pd/Tessaly/Config/config.json"},
        {"unset on Linux", {}, false, "/etc/Tessaly/Config/config.json"},
        {"blank on Linux", {{"ProgramData", "  "}}, false, "/etc/Tessaly/Config/config.json"},
        {"unset on Windows", {}, true, "C:\\ProgramData/Tessaly/Config/config.json"},
        {"given on Windows", {{"PROGRAMDATA", "D:\\pd"}}, true, "D:\\pd/Tessaly/Config/config.json"},
    };
    for (const auto& c : cases) {
        FakeWindows win;
        std::optional<tsy::platform::ScopedPlatform> scoped;
        if (c.windows) scoped.emplace(win);
        const fs::path got = machine_config_path(&c.env);
        EXPECT_EQ(got, c.expected) << c.name;
        // Windows rows are left out because this host's path rules count "C:\\ProgramData" as a
        // relative name.
        if (!c.windows) {
            EXPECT_TRUE(got.is_absolute()) << c.name;
        }
    }
}

// Settings planted in the folder a program starts in (a shared shot folder, a received
// project) under the name the Windows default would have off Windows choose nothing.
TEST(SettingsPaths, SettingsPlantedInTheWorkingFolderAreNeverRead) {
    TempDir tmp;
    // Overrides nothing but the machine folder, so the code under test asks for a place that this
    // test controls instead of the host's /etc.
    struct MachineFolderAt : tsy::platform::Platform {
        fs::path dir;
        fs::path machine_data_dir() const override { return dir; }
    } platform;
    platform.dir = tmp / "etc";
    tsy::platform::ScopedPlatform scoped(platform);
    const fs::path shot = tmp / "shot";
    const std::string planted = R"({"runtime_dir": "/planted/rt", "models_dir": "/planted/models"})";
    // On a POSIX host "C:\\ProgramData" is a legal name for one folder, so joining it to the
    // working folder would really find this file. The other names cover further relative joins.
    for (const char* name : {"C:\\ProgramData", "Tessaly", "etc"})
        write_file(shot / name / "Tessaly/Config/config.json", planted);
    write_file(shot / "Config/config.json", planted);
    // The working folder belongs to the whole process and other tests compare against it, so it
    // has to be put back on every way out. The member initialiser runs before the constructor's
    // body and so records the old folder. Being declared after tmp, the object also leaves the
    // folder before it is deleted.
    struct InFolder {
        fs::path before = fs::current_path();
        explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
        ~InFolder() { fs::current_path(before); }
    } in_shot(shot);
    const Environ env = {{"TESSALY_HOME", (tmp / "home").string()}, {"TESSALY_MODELS_PATH", "/mine/models"}};
    EXPECT_EQ(machine_config_path(&env), tmp / "etc/Tessaly/Config/config.json");
    // Machine settings outrank the variable, so if the planted file had been read the answer would
    // be /planted/models.
    EXPECT_EQ(opt(configured_models_dir(&env)), fs::path("/mine/models"));
    EXPECT_EQ(opt(configured_runtime_dir(&env)), opt(std::nullopt));
    // The platform's own file is the one that counts.
    write_file(tmp / "etc/Tessaly/Config/config.json", R"({"runtime_dir": "/site/rt"})");
    // The same lookup now finds a value, which shows that the empty answer before was not just a
    // lookup that never works. It also shows that the file is read anew on each call.
    EXPECT_EQ(opt(configured_runtime_dir(&env)), fs::path("/site/rt"));
}

TEST(SettingsPaths, TessalyHomeForms) {
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    };
    // A given value is the home itself, with spaces and the trailing slash removed and "~"
    // expanded. The ".tessaly" folder is appended only when falling back to the account's home,
    // and a blank value falls back just as an unset one does.
    const std::vector<Case> cases = {
        {"~/studio", fs::path(home()) / "studio"},
        {"  /srv/home/  ", "/srv/home"},
        {"   ", fs::path(home()) / ".tessaly"},
        {"", fs::path(home()) / ".tessaly"},
        {std::nullopt, fs::path(home()) / ".tessaly"},
    };
    for (const auto& c : cases) {
        Environ env;
        // An unset case leaves the key out of the map, which is a different input from an empty
        // value.
        if (c.value) env["TESSALY_HOME"] = *c.value;
        EXPECT_EQ(user_home_dir(&env), c.expected) << c.value.value_or("<unset>");
    }
}

// The per-user home is a folder of this machine wherever the program runs from: a relative
// name is the folder it names in the working folder, and a blank HOME is no home.
TEST(SettingsPaths, RelativeAndBlankHomes) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Copied at once, since getpwuid() returns shared storage that a later call may overwrite.
    const fs::path account_home = pw->pw_dir;
    struct Case {
        const char* name;
        std::optional<std::string> home_var;
        std::optional<std::string> tessaly_home;
        fs::path expected;
    };
    // Cleaning removes "./" and the trailing slash but keeps "a/..": if "a" were a symbolic link,
    // collapsing the pair would name another folder. A blank HOME falls to the folder in the
    // account database.
    const std::vector<Case> cases = {
        {"relative TESSALY_HOME", home(), "userhome", fs::current_path() / "userhome"},
        {"relative TESSALY_HOME with dots", home(), "./a/../userhome/", fs::current_path() / "a/../userhome"},
        {"relative HOME", "rel-home", std::nullopt, fs::current_path() / "rel-home/.tessaly"},
        {"blank HOME", "  ", std::nullopt, account_home / ".tessaly"},
        {"empty HOME", "", std::nullopt, account_home / ".tessaly"},
    };
    for (const auto& c : cases) {
        // HOME is set in the process environment because the home is looked up there; the map
        // passed in the loop never holds it.
        const tsy::testing::ScopedEnv scoped{{"HOME", c.home_var}};
        Environ env;
        if (c.tessaly_home) env["TESSALY_HOME"] = *c.tessaly_home;
        EXPECT_EQ(user_home_dir(&env), c.expected) << c.name;
        // Asking as shipped puts the projects under the per-user home, so the same answer is
        // checked through a second function.
        EXPECT_EQ(projects_dir("/app", &env, true), c.expected / "Projects") << c.name;
        EXPECT_TRUE(user_models_config_path(&env).is_absolute()) << c.name;
    }
}

// Children run in working folders of their own: a relative per-user home goes to them as
// the folder it names here, and other values are handed on as they were.
TEST(Environment, RelativeHomesAreHandedOnAbsolute) {
    struct Case {
        const char* name;
        Environ in;
        // Lists only the names to check; apply_environment() may put others in its result.
        std::map<std::string, std::string> expected;
    };
    // Rewriting touches relative values alone, so "/h/" even keeps its slash. "~/studio" does not
    // start with a slash either, but it means the same in any working folder and is passed on as
    // written.
    const std::vector<Case> cases = {
        {"relative TESSALY_HOME", {{"TESSALY_HOME", "userhome"}, {"HOME", "/h"}},
         {{"TESSALY_HOME", (fs::current_path() / "userhome").string()}, {"HOME", "/h"}}},
        {"relative HOME", {{"HOME", "rel-home/"}},
         {{"HOME", (fs::current_path() / "rel-home").string()}}},
        {"absolute and tilde forms unchanged", {{"TESSALY_HOME", "~/studio"}, {"HOME", "/h/"}},
         {{"TESSALY_HOME", "~/studio"}, {"HOME", "/h/"}}},
        {"blank unchanged", {{"TESSALY_HOME", " "}, {"HOME", ""}}, {{"TESSALY_HOME", " "}, {"HOME", ""}}},
    };
    for (const auto& c : cases) {
        Environ in = c.in;
        // Points the machine settings at a folder that is not there, so that settings of the host
        // cannot affect the result.
        in["ProgramData"] = "/nonexistent-pd";
        const Environ out = apply_environment("/app", &in, true);
        for (const auto& [name, value] : c.expected) {
            // Ends the test before at() can throw for a missing name, and says which name it was.
            ASSERT_TRUE(out.count(name)) << c.name << ": " << name;
            EXPECT_EQ(out.at(name), value) << c.name << ": " << name;
        }
    }
}

// The launcher resolves a relative folder of a settings file in the folder the user started
// it from and hands its answer on; the application it starts runs in the install tree and
// takes that answer for the same setting, not the same text resolved there.
TEST_F(SettingsTree, ALaunchedProcessKeepsTheLaunchersAnswerForARelativeSetting) {
    struct Case {
        const char* name;
        std::string user_json;
        std::string machine_json;
        Environ vars;
        // None means that no models folder is configured. The runtime below needs no such case, as
        // it falls back to /app/runtime.
        std::optional<fs::path> models;
        fs::path runtime;
    };
    const fs::path here = fs::current_path();
    const std::string override_rel = R"({"override_machine": true, "models_dir": "studio/models"})";
    // The handed folder is used only in a launched process, for a relative setting, and when it
    // ends in that setting: "/start/studio/models" ends in "studio/models", but not in "other",
    // which is resolved in the working folder instead. In the last row the variables would match
    // by their endings as well, so an absolute setting has to be settled before any such
    // comparison.
    const std::vector<Case> cases = {
        {"launched: the handed folders", override_rel, R"({"runtime_dir": "./rt"})",
         {{"TESSALY_LAUNCHED", "1"}, {"TESSALY_MODELS_PATH", "/start/studio/models"},
          {"TESSALY_RUNTIME_PATH", "/start/rt"}},
         fs::path("/start/studio/models"), "/start/rt"},
        {"launched, machine models", "{}", R"({"models_dir": "m"})",
         {{"TESSALY_LAUNCHED", "1"}, {"TESSALY_MODELS_PATH", "/start/m"}}, fs::path("/start/m"), "/app/runtime"},
        {"not launched: the working folder", override_rel, R"({"runtime_dir": "./rt"})",
         {{"TESSALY_MODELS_PATH", "/start/studio/models"}, {"TESSALY_RUNTIME_PATH", "/start/rt"}},
         here / "studio/models", here / "rt"},
        {"launched, setting changed since", R"({"override_machine": true, "models_dir": "other"})", "{}",
         {{"TESSALY_LAUNCHED", "1"}, {"TESSALY_MODELS_PATH", "/start/studio/models"}}, here / "other",
         "/app/runtime"},
        {"launched, a relative variable is no answer", override_rel, "{}",
         {{"TESSALY_LAUNCHED", "1"}, {"TESSALY_MODELS_PATH", "studio/models"}}, here / "studio/models",
         "/app/runtime"},
        {"launched, absolute settings stand", R"({"override_machine": true, "models_dir": "/u/models"})",
         R"({"runtime_dir": "/m/rt"})",
         {{"TESSALY_LAUNCHED", "1"}, {"TESSALY_MODELS_PATH", "/start/u/models"}, {"TESSALY_RUNTIME_PATH", "/x/m/rt"}},
         fs::path("/u/models"), "/m/rt"},
    };
    for (const auto& c : cases) {
        // Both folders go first, so that nothing written for the previous row is left to be read.
        fs::remove_all(tmp / "pd");
        fs::remove_all(tmp / "home");
        user(c.user_json);
        machine(c.machine_json);
        Environ e = env;
        for (const auto& [name, value] : c.vars) e[name] = value;
        EXPECT_EQ(opt(configured_models_dir(&e)), opt(c.models)) << c.name;
        EXPECT_EQ(runtime_dir("/app", &e), c.runtime) << c.name;
    }
}

TEST_F(SettingsTree, RuntimePrecedence) {
    struct Case {
        const char* name;
        std::optional<std::string> machine_json;
        std::optional<std::string> variable;
        std::optional<fs::path> expected;
    };
    // The order is machine settings, then the variable, then nothing. A value of the wrong type, a
    // blank one or a broken file counts as not given and lets the next source speak, so a damaged
    // settings file does not stop the lookup.
    const std::vector<Case> cases = {
        {"machine wins", R"({"runtime_dir": " /m/rt "})", "/env/rt", fs::path("/m/rt")},
        {"blank counts as unset", R"({"runtime_dir": "  "})", "/env/rt", fs::path("/env/rt")},
        {"number counts as unset", R"({"runtime_dir": 5})", "/env/rt", fs::path("/env/rt")},
        {"null counts as unset", R"({"runtime_dir": null})", "/env/rt", fs::path("/env/rt")},
        {"invalid file counts as empty", "{runtime_dir", "/env/rt", fs::path("/env/rt")},
        {"variable trimmed and cleaned", std::nullopt, "  /env/rt/  ", fs::path("/env/rt")},
        {"tilde expanded", R"({"runtime_dir": "~/rt"})", std::nullopt, fs::path(home()) / "rt"},
        {"blank variable", std::nullopt, " ", std::nullopt},
        {"relative variable made absolute", std::nullopt, "rt/./", fs::current_path() / "rt"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A row without machine JSON must find no file at all, so the previous row's file is
        // removed, not just overwritten.
        fs::remove_all(tmp / "pd");
        if (c.machine_json) machine(*c.machine_json);
        Environ e = env;
        if (c.variable) e["TESSALY_RUNTIME_PATH"] = *c.variable;
        EXPECT_EQ(opt(configured_runtime_dir(&e)), opt(c.expected)) << c.name;
        // configured_runtime_dir() reports the lack of a setting, while runtime_dir() always has
        // an answer and falls back to the folder inside the install.
        const fs::path expected_runtime = c.expected.value_or(fs::path("/app/runtime"));
        EXPECT_EQ(runtime_dir("/app", &e), expected_runtime) << c.name;
    }
}

TEST_F(SettingsTree, ModelsPrecedence) {
    struct Case {
        const char* name;
        std::optional<std::string> user_json;
        std::optional<std::string> machine_json;
        std::optional<std::string> variable;
        std::optional<fs::path> expected;
    };
    const std::string machine_models = R"({"models_dir": "/m/models"})";
    // Without an override the order is machine, then variable, and the user's folder is ignored.
    // Only the JSON value true overrides; the text "true" and the number 1 do not. An override
    // also shuts out the machine folder when the user names none: the variable is next, and after
    // that there is no models folder at all.
    const std::vector<Case> cases = {
        {"machine over variable", std::nullopt, machine_models, "/env/models", fs::path("/m/models")},
        {"user without override ignored", R"({"models_dir": "/u/models"})", machine_models, std::nullopt,
         fs::path("/m/models")},
        {"user override wins", R"({"override_machine": true, "models_dir": "/u/models"})", machine_models,
         "/env/models", fs::path("/u/models")},
        {"override without user folder takes variable over machine", R"({"override_machine": true})",
         machine_models, "/env/models", fs::path("/env/models")},
        {"override without anything", R"({"override_machine": true})", machine_models, std::nullopt,
         std::nullopt},
        {"string true does not override", R"({"override_machine": "true", "models_dir": "/u/models"})",
         machine_models, std::nullopt, fs::path("/m/models")},
        {"one does not override", R"({"override_machine": 1, "models_dir": "/u/models"})", machine_models,
         std::nullopt, fs::path("/m/models")},
        {"variable alone", std::nullopt, std::nullopt, "/env/models", fs::path("/env/models")},
        {"empty variable", std::nullopt, std::nullopt, "", std::nullopt},
        {"relative variable made absolute", std::nullopt, std::nullopt, " models ", fs::current_path() / "models"},
        {"relative settings value made absolute", std::nullopt, R"({"models_dir": "m/models"})", std::nullopt,
         fs::current_path() / "m/models"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp / "pd");
        fs::remove_all(tmp / "home");
        if (c.user_json) user(*c.user_json);
        if (c.machine_json) machine(*c.machine_json);
        Environ e = env;
        if (c.variable) e["TESSALY_MODELS_PATH"] = *c.variable;
        EXPECT_EQ(opt(configured_models_dir(&e)), opt(c.expected)) << c.name;
        // Models have no default inside the install, so resolve_paths() must report the same
        // absence and not make up a folder.
        EXPECT_EQ(opt(resolve_paths("/app", &e).models), opt(c.expected)) << c.name;
    }
}

// A held folder outranks the settings and the variable, in the answer and in a child's
// environment, for as long as it is held; a setting changed meanwhile counts once the
// hold is gone. Of two holds alive the latest counts, whichever ends first.
TEST_F(SettingsTree, AHeldModelsFolderOutranksEverySettingWhileHeld) {
    user(R"({"override_machine": true, "models_dir": "/u/models"})");
    machine(R"({"models_dir": "/m/models"})");
    Environ e = env;
    e["TESSALY_MODELS_PATH"] = "/env/models";
    EXPECT_EQ(opt(configured_models_dir(&e)), opt(fs::path("/u/models")));
    {
        // The call below passes nothing that refers to this object, so a hold works through shared
        // state for as long as the object lives.
        const ModelsDirHold request(fs::path("/request/models"));
        EXPECT_EQ(opt(configured_models_dir(&e)), opt(fs::path("/request/models")));
        EXPECT_EQ(apply_environment("/app", &e).at("TESSALY_MODELS_PATH"), "/request/models");
        // Kept in an optional so that reset() can end it early, while a later hold is still alive.
        std::optional<ModelsDirHold> job(ModelsDirHold(fs::path("/job/models")));
        // Holding no folder is itself an answer: the result is "none", not a fall back to the
        // earlier holds or the settings.
        ModelsDirHold none(std::nullopt);
        EXPECT_EQ(opt(configured_models_dir(&e)), opt(std::nullopt));
        // The map still carries /env/models, which must be removed for the child to see the same
        // answer as this process.
        EXPECT_EQ(apply_environment("/app", &e).count("TESSALY_MODELS_PATH"), 0u);
        // Ends an older hold out of order. The newest one is still alive, so neither /job/models
        // nor /request/models may come back.
        job.reset();
        EXPECT_EQ(opt(configured_models_dir(&e)), opt(std::nullopt));
    }
    // Both remaining holds ended with the block, and the settings answer as they did before it.
    EXPECT_EQ(opt(configured_models_dir(&e)), opt(fs::path("/u/models")));
    user(R"({"override_machine": false})");
    // The changed file counts without any reload step. With the override off, the machine folder
    // wins, also over the variable in the map.
    EXPECT_EQ(opt(configured_models_dir(&e)), opt(fs::path("/m/models")));
}

TEST(Environment, NullMeansTheProcessEnvironment) {
    TempDir tmp;
    // Machine settings would outrank the runtime variable, so ProgramData is cleared to keep an
    // outside value from pointing at some.
    tsy::testing::ScopedEnv scoped{{"TESSALY_RUNTIME_PATH", (tmp / "rt").string()}, {"ProgramData", std::nullopt}};
    EXPECT_EQ(runtime_dir("/app"), tmp / "rt");
}

// ---------------------------------------------------------------- scratch folder

// The scratch folder is TMPDIR's when that names a folder; one that cannot serve is refused
// in words that name the folder and the variable, never swapped for another place.
TEST(ScratchDir, TmpdirIsUsedOrRefusedNamingItself) {
    TempDir tmp;
    write_file(tmp / "a-file", "");
    fs::create_directories(tmp / "scratch");
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir;
        std::optional<fs::path> expected;  // none: refused
        std::errc error = {};
    };
    // Unset and blank both mean /tmp, while a value that cannot serve is an error with its own
    // code. The relative row is refused even though tmp holds a folder of that name: unlike the
    // homes, a scratch folder is not resolved in the working folder.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, fs::path("/tmp")},
        {"blank", "  ", fs::path("/tmp")},
        {"a folder", (tmp / "scratch").string(), tmp / "scratch"},
        {"missing", (tmp / "gone/job-17").string(), std::nullopt, std::errc::no_such_file_or_directory},
        {"a file", (tmp / "a-file").string(), std::nullopt, std::errc::not_a_directory},
        {"below a file", (tmp / "a-file/sub").string(), std::nullopt, std::errc::not_a_directory},
        {"relative", "scratch", std::nullopt, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        Environ env;
        if (c.tmpdir) env["TMPDIR"] = *c.tmpdir;
        std::error_code ec;
        // One form reports through the error code and returns nothing, the other throws. Each row
        // runs both, so that they cannot drift apart.
        const std::optional<fs::path> quiet = scratch_dir(ec, &env);
        if (c.expected) {
            EXPECT_EQ(opt(quiet), *c.expected) << c.name;
            EXPECT_FALSE(ec) << c.name;
            EXPECT_EQ(scratch_dir(&env), *c.expected) << c.name;
            // The rest of the loop reads the refused text through *c.tmpdir, which the "unset" row
            // does not have.
            continue;
        }
        EXPECT_FALSE(quiet.has_value()) << c.name;
        EXPECT_EQ(ec, c.error) << c.name;
        try {
            (void)scratch_dir(&env);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": refused nothing";
        } catch (const fs::filesystem_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.code(), c.error) << c.name;
            // The message must hold the variable's full text, so for "gone/job-17" the whole path
            // is named and not just the part that is missing.
            EXPECT_NE(text.find(*c.tmpdir), std::string::npos) << c.name << ": " << text;
            EXPECT_NE(text.find("TMPDIR"), std::string::npos) << c.name << ": " << text;
        }
    }
    // The process environment when none is given.
    tsy::testing::ScopedEnv scoped("TMPDIR", (tmp / "scratch").string());
    EXPECT_EQ(scratch_dir(), tmp / "scratch");
}

// ---------------------------------------------------------------- projects folder

TEST(ProjectsDir, VariableThenShippedThenAppRoot) {
    TempDir tmp;
    const fs::path plain = tmp / "plain";
    const fs::path pyc = tmp / "pyc";
    const fs::path marker = tmp / "marker";
    fs::create_directories(plain);
    write_file(pyc / "main.pyc", "");
    write_file(marker / "build.marker", "");
    // A fixed home that need not exist: these lookups only compute names, and /h/Projects is easy
    // to tell from a folder under the root.
    const Environ home_env = {{"TESSALY_HOME", "/h"}};
    Environ build_env = home_env;
    build_env["TESSALY_BUILD"] = "1";
    Environ build_two = home_env;
    build_two["TESSALY_BUILD"] = "true";
    Environ with_var = home_env;
    with_var["TESSALY_PROJECTS_PATH"] = " /p/ ";
    Environ relative_var = home_env;
    relative_var["TESSALY_PROJECTS_PATH"] = "work/p";
    struct Case {
        const char* name;
        fs::path root;
        const Environ* env;
        // None leaves the function to judge by the root and TESSALY_BUILD; true or false settles
        // it, whatever lies in the folder.
        std::optional<bool> shipped;
        fs::path expected;
    };
    // The variable wins first, even for a root stated as not shipped. After that a shipped root
    // gives the per-user home's Projects and any other root its own. Of the TESSALY_BUILD values,
    // "1" counts and "true" does not.
    const std::vector<Case> cases = {
        {"variable", pyc, &with_var, false, "/p"},
        {"relative variable made absolute", plain, &relative_var, std::nullopt, fs::current_path() / "work/p"},
        {"plain root", plain, &home_env, std::nullopt, plain / "Projects"},
        {"main.pyc marks shipped", pyc, &home_env, std::nullopt, "/h/Projects"},
        {"build.marker marks shipped", marker, &home_env, std::nullopt, "/h/Projects"},
        {"TESSALY_BUILD 1", plain, &build_env, std::nullopt, "/h/Projects"},
        {"TESSALY_BUILD other", plain, &build_two, std::nullopt, plain / "Projects"},
        {"shipped false beats main.pyc", pyc, &home_env, false, pyc / "Projects"},
        {"shipped true", plain, &home_env, true, "/h/Projects"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(projects_dir(c.root, c.env, c.shipped), c.expected) << c.name;
        EXPECT_EQ(resolve_paths(c.root, c.env, c.shipped).projects, c.expected) << c.name;
    }
}

TEST(ShippedRoot, OnlyThePackagedLauncherMarksItself) {
    TempDir tmp;
    const Environ empty;
    // Checked in the parent before anything is marked: an empty folder and an empty map give no
    // sign of a shipped root.
    EXPECT_FALSE(is_shipped_root(tmp.path(), &empty));
    // The mark is process-wide and permanent, so it is tried in a child process.
    EXPECT_EXIT(
        {
            mark_packaged_launcher();
            std::exit(is_shipped_root(tmp.path(), &empty) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- worktrees

class Worktree : public ::testing::Test {
protected:
    // Lays out what git makes for a linked worktree: the main checkout has a .git folder with an
    // entry under worktrees, while the worktree has a .git file pointing at that entry. The file
    // is left to each test, since its text is what varies.
    void SetUp() override {
        main_root = tmp / "main";
        wt = tmp / "wt";
        fs::create_directories(main_root / ".git/worktrees/wt");
        fs::create_directories(wt);
    }
    void git_file(const std::string& text) { write_file(wt / ".git", text); }
    TempDir tmp;
    fs::path main_root;
    fs::path wt;
    // Passed where a function would otherwise read the process environment, so that a
    // TESSALY_RUNTIME_PATH set outside cannot decide the answer.
    const Environ empty;
};

TEST_F(Worktree, MainCheckoutOf) {
    struct Case {
        const char* name;
        std::string git_text;
        std::optional<fs::path> expected;
    };
    // The text after "gitdir: " must end in .git/worktrees/<name>, and dropping these three parts
    // leaves the main checkout: /x/main/.git/worktrees/wt gives /x/main. A relative path starts
    // from the worktree and keeps its "..", hence wt/../main. A file that leads back to the
    // worktree itself names no other checkout and gives nothing.
    const std::vector<Case> cases = {
        {"absolute", "gitdir: " + (main_root / ".git/worktrees/wt").string() + "\n", main_root},
        {"relative, trailing slash", "gitdir: ../main/.git/worktrees/wt/\n", wt / "../main"},
        {"no prefix", (main_root / ".git/worktrees/wt").string(), std::nullopt},
        {"not under worktrees", "gitdir: " + (main_root / ".git/modules/wt").string(), std::nullopt},
        {"worktrees not in .git", "gitdir: " + (main_root / "git/worktrees/wt").string(), std::nullopt},
        {"points at itself", "gitdir: " + (wt / ".git/worktrees/x").string(), std::nullopt},
        {"not utf-8", "gitdir: /main/.git/worktrees/\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        git_file(c.git_text);
        EXPECT_EQ(opt(main_checkout_of(wt)), opt(c.expected)) << c.name;
    }
    EXPECT_FALSE(main_checkout_of(main_root)) << "a main checkout has a .git folder";
    EXPECT_FALSE(main_checkout_of(tmp / "nowhere")) << "an install has no .git";
    // A FIFO at the name is no checkout's file, and the look does not wait on it.
    fs::remove(wt / ".git");
    ASSERT_EQ(::mkfifo((wt / ".git").c_str(), 0600), 0);
    // Run on another thread, because a look that waits on the FIFO would otherwise block the whole
    // test program.
    std::future<bool> look = std::async(std::launch::async, [&] { return main_checkout_of(wt).has_value(); });
    if (look.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Opening the write end releases a reader stuck in open(), and closing it gives that
        // reader end of file. Without this, get() below and the future's destructor would wait for
        // ever. O_NONBLOCK keeps this call from waiting in turn if no reader is there.
        const int end = ::open((wt / ".git").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (end >= 0) ::close(end);
        ADD_FAILURE() << "the look waited on a FIFO";
    }
    EXPECT_FALSE(look.get()) << "a FIFO names no main checkout";
}

TEST_F(Worktree, SharedCheckoutDir) {
    git_file("gitdir: " + (main_root / ".git/worktrees/wt").string());
    write_file(main_root / "src/a.txt", "");
    // Missing in the worktree: the main checkout's.
    EXPECT_EQ(shared_checkout_dir(wt, "src"), main_root / "src");
    EXPECT_EQ(sources_dir(wt), main_root / "src");
    // Empty in the worktree: still the main checkout's, whether or not it exists there.
    fs::create_directories(wt / "runtime");
    // The main checkout has no runtime folder in this test, so the path is returned without
    // requiring it to exist.
    EXPECT_EQ(runtime_dir(wt, &empty), main_root / "runtime");
    // A file in place of the folder counts as missing.
    write_file(wt / "tools/ffmpeg", "");
    // The name may have several levels; the check is on the last one, where the worktree has a
    // file instead of a folder.
    EXPECT_EQ(shared_checkout_dir(wt, "tools/ffmpeg"), main_root / "tools/ffmpeg");
    // With an entry: its own.
    write_file(wt / "runtime/x", "");
    // One entry is enough to make the worktree's folder its own. The contents are not compared or
    // merged with the main checkout's.
    EXPECT_EQ(runtime_dir(wt, &empty), wt / "runtime");
    // A worktree whose .git points elsewhere reads its own, empty or not.
    git_file("gitdir: " + (main_root / ".git/modules/wt").string());
    // The main checkout still has src, so only the unrecognised .git text can have turned the
    // answer to the worktree.
    EXPECT_EQ(shared_checkout_dir(wt, "src"), wt / "src");
    EXPECT_FALSE(fs::exists(wt / "src")) << "nothing is created or linked";
}

// ---------------------------------------------------------------- ComfyUI tree

TEST(ComfyDir, AbsoluteAndResolved) {
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    const Environ relative = {{"TESSALY_COMFY_DIR", " rel/comfy "}};
    EXPECT_EQ(comfy_dir("/app", &relative), fs::current_path() / "rel/comfy");
    const Environ linked = {{"TESSALY_COMFY_DIR", (tmp / "link/comfy").string()}};
    // The last part, comfy, does not exist below the link. The existing part of the path is
    // resolved and the rest is appended, where a strict resolution would fail.
    EXPECT_EQ(comfy_dir("/app", &linked), tmp / "real/comfy");
    const Environ runtime = {{"TESSALY_RUNTIME_PATH", (tmp / "link").string()}};
    // Without its own variable the tree is looked for inside the runtime folder, and a link in
    // that path is resolved in the same way.
    EXPECT_EQ(comfy_dir("/app", &runtime), tmp / "real/ComfyUI-nightly");
}

// ---------------------------------------------------------------- child environment

TEST(ApplyEnvironment, SetsResolvedFoldersAndDropsUnconfiguredModels) {
    TempDir tmp;
    // Variants in other letter cases are not read on this host, yet they must not reach the child,
    // where they could contradict the resolved folders.
    const Environ in = {{"TESSALY_HOME", "/h"},
                        {"TESSALY_MODELS_PATH", ""},
                        {"tessaly_models_path", "/stale"},
                        {"Tessaly_Projects_Path", "/stale-projects"},
                        {"OTHER", "kept"}};
    const Environ out = apply_environment(tmp.path(), &in, true);
    const Environ expected = {{"TESSALY_HOME", "/h"},
                              {"OTHER", "kept"},
                              {"TESSALY_RUNTIME_PATH", (tmp / "runtime").string()},
                              {"TESSALY_PROJECTS_PATH", "/h/Projects"}};
    // The whole map is compared, so any extra name fails the test. The models variable has to be
    // absent in every spelling, not present with an empty value.
    EXPECT_EQ(out, expected);
    EXPECT_EQ(in.size(), 5u) << "the given map is not changed";
}

TEST(ApplyEnvironment, Fallbacks) {
    TempDir tmp;
    write_file(tmp / "pd/Tessaly/Config/config.json", R"({"models_dir": "/machine/models"})");
    const Environ base = {{"TESSALY_HOME", "/h"}, {"ProgramData", (tmp / "pd").string()}};
    Environ blank_runtime = base;
    blank_runtime["TESSALY_RUNTIME_PATH"] = "  ";
    Environ set_runtime = base;
    set_runtime["TESSALY_RUNTIME_PATH"] = "/env/rt";
    // Fallbacks get the same treatment as variables: spaces and the trailing slash go, and "~" is
    // expanded.
    const Fallbacks fb{.runtime_fallback = " /fb/rt ", .models_fallback = "/fb/models",
                       .projects_fallback = "~/fb-projects"};

    // The root is not shipped, so without a fallback the projects would be in /app/Projects. The
    // three results show a fallback ranking below the settings and a variable that is set, but
    // above the built-in default.
    Environ out = apply_environment("/app", &blank_runtime, false, fb);
    EXPECT_EQ(out["TESSALY_RUNTIME_PATH"], "/fb/rt") << "a blank variable takes the fallback";
    EXPECT_EQ(out["TESSALY_MODELS_PATH"], "/machine/models") << "settings still win over a fallback";
    EXPECT_EQ(out["TESSALY_PROJECTS_PATH"], home() + "/fb-projects");

    out = apply_environment("/app", &set_runtime, false, fb);
    EXPECT_EQ(out["TESSALY_RUNTIME_PATH"], "/env/rt") << "a set variable beats the fallback";

    // The other two fallbacks stay unset here, so the runtime is the only folder under test.
    out = apply_environment("/app", &base, false, Fallbacks{.runtime_fallback = "   "});
    EXPECT_EQ(out["TESSALY_RUNTIME_PATH"], "/app/runtime") << "a blank fallback is no fallback";
}

TEST(ApplyEnvironment, CaseOfVariableNamesByPlatform) {
    const Environ in = {{"tessaly_runtime_path", "/lower/rt"}, {"TESSALY_HOME", "/h"}};
    {
        // Windows: the lower-case name is found, and only the upper-case one remains.
        FakeWindows win;
        tsy::platform::ScopedPlatform scoped(win);
        EXPECT_EQ(opt(configured_runtime_dir(&in)), fs::path("/lower/rt"));
        // The value found under the lower-case name has to be read before that name is dropped, or
        // the runtime would become /app/runtime.
        const Environ out = apply_environment("/app", &in, true);
        EXPECT_EQ(out.count("tessaly_runtime_path"), 0u);
        EXPECT_EQ(out.at("TESSALY_RUNTIME_PATH"), "/lower/rt");
    }
    // Elsewhere names are exact: not found, but the stray variant is still dropped.
    EXPECT_FALSE(configured_runtime_dir(&in));
    // The fake's scope has ended, so the same map now goes by the host's exact names and the
    // lower-case value is ignored.
    const Environ out = apply_environment("/app", &in, true);
    EXPECT_EQ(out.count("tessaly_runtime_path"), 0u);
    EXPECT_EQ(out.at("TESSALY_RUNTIME_PATH"), "/app/runtime");
}

TEST(LinuxGuiEnvironment, LibrariesFontsAndKeyboard) {
    // The WSL library folder is part of the result only on machines that have it, so the
    // expectation looks at the disk in the same way.
    const std::string wsl = fs::is_directory("/usr/lib/wsl/lib") ? ":/usr/lib/wsl/lib" : "";
    struct Case {
        const char* name;
        Environ in;
        std::string library_path;
        std::string qpa;
    };
    // An empty LD_LIBRARY_PATH must not leave a colon at the end, because the loader reads an
    // empty element as the working folder. For QT_QPA_PLATFORM an empty value is kept as a choice;
    // "xcb" is filled in only when the name is missing.
    const std::vector<Case> cases = {
        {"nothing before", {}, "/app/_gui/usr/lib64" + wsl, "xcb"},
        {"empty before", {{"LD_LIBRARY_PATH", ""}, {"QT_QPA_PLATFORM", ""}}, "/app/_gui/usr/lib64" + wsl, ""},
        {"previous kept last",
         {{"LD_LIBRARY_PATH", "/a:/b"}, {"QT_QPA_PLATFORM", "wayland"}},
         "/app/_gui/usr/lib64" + wsl + ":/a:/b",
         "wayland"},
    };
    for (const auto& c : cases) {
        Environ in = c.in;
        // Seeded with another file to show that this variable is replaced, unlike the library
        // path, whose earlier value is kept at the end.
        in["FONTCONFIG_FILE"] = "/old/fonts.conf";
        const Environ out = linux_gui_environment("/app", in);
        EXPECT_EQ(out.at("LD_LIBRARY_PATH"), c.library_path) << c.name;
        EXPECT_EQ(out.at("QT_QPA_PLATFORM"), c.qpa) << c.name;
        EXPECT_EQ(out.at("FONTCONFIG_FILE"), "/app/_gui/fonts.conf") << c.name;
        EXPECT_EQ(out.at("QT_XKB_CONFIG_ROOT"), "/app/_gui/usr/share/X11/xkb") << c.name;
        // The result is a new map, and the caller's own must keep its old value.
        EXPECT_EQ(in.at("FONTCONFIG_FILE"), "/old/fonts.conf") << c.name;
    }
}

}  // namespace tsy_paths_test
