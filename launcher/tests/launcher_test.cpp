/*
 * Tries the launcher's start-up decisions one at a time: spotting farm flags, choosing an
 * interpreter, finding the entry file and install root, rewriting arguments, building the child's
 * command line and environment, reporting errors and writing the start-up profile. Tables of cases
 * are run through one function each, and a failing row names itself. Windows behaviour is reached
 * by putting a FakeWindows in force through a ScopedPlatform for the length of a scope; outside it
 * the same calls take the host's branch. Tests on the fixture build their files in a fresh
 * temporary folder and derive the expected paths from it.
 */
#include "launcher/launcher.h"
#include "backend/base/core/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/tsy_paths/platform.h"
#include "launcher/tests/test_support.h"

namespace launcher_test {

namespace fs = std::filesystem;
using namespace tsy::launcher;
using tsy::testing::FakeWindows;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// The launcher reads the process environment; keep outside settings from leaking in.
class LauncherTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no folder or variable carries over.
    // A test that needs one of these variables sets it on top with its own ScopedEnv, as
    // InterpreterFollowsTheConfiguredRuntime does.
    ScopedEnv env{{"TESSALY_RUNTIME_PATH", std::nullopt}, {"ProgramData", std::nullopt}};
    TempDir tmp;
};

// A flag must be the whole argument or be followed directly by '='. So "--deadline-task=17" and
// even the bare "--deadline-session=" count, while "--deadline-tasks" and "--deadline-task-id=3"
// merely share a prefix and do not. Position is free, but letter case matters.
TEST(FarmFlags, Detection) {
    struct Case {
        std::vector<std::string> argv;
        bool farm;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{"--deadline-task"}, true},
        {{"--deadline-session"}, true},
        {{"--deadline-task=17"}, true},
        {{"--deadline-session="}, true},
        {{"project.tsy", "-v", "--deadline-session"}, true},
        {{"--deadline-tasks"}, false},
        {{"--deadline-task-id=3"}, false},
        {{"--deadline"}, false},
        {{"-deadline-task"}, false},
        {{"x", "--DEADLINE-TASK"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.argv) joined += a + " ";
        EXPECT_EQ(_is_farm_invocation(c.argv), c.farm) << joined;
    }
}

// The environment folder is decided before the file name: computeenv/bin/python beats
// freshprobe/bin/python3.11, although python3.11 is the better name within one folder. On Windows
// the farm flag swaps the preference between python.exe and pythonw.exe, but either one is still
// accepted when it is the only one there.
TEST_F(LauncherTest, ComputeInterpreterCandidates) {
    struct Case {
        const char* name;
        bool windows;
        bool farm;
        // A trailing slash makes the entry a folder instead of an empty file, which lets a row put
        // a directory where an interpreter is looked for.
        std::vector<std::string> files;  // under runtime/envs
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"posix first candidate", false, false,
         {"computeenv/bin/python3", "computeenv/bin/python3.11", "computeenv/bin/python"},
         "computeenv/bin/python3.11"},
        {"posix later candidate", false, true, {"computeenv/bin/python"}, "computeenv/bin/python"},
        {"computeenv beats freshprobe", false, false,
         {"freshprobe/bin/python3.11", "computeenv/bin/python"}, "computeenv/bin/python"},
        {"freshprobe when computeenv lacks one", false, false, {"freshprobe/bin/python3"},
         "freshprobe/bin/python3"},
        {"a folder is no interpreter", false, false, {"computeenv/bin/python3.11/", "freshprobe/bin/python"},
         "freshprobe/bin/python"},
        {"nothing", false, false, {}, std::nullopt},
        {"windows desktop prefers pythonw", true, false,
         {"computeenv/python.exe", "computeenv/pythonw.exe"}, "computeenv/pythonw.exe"},
        {"windows farm prefers python", true, true,
         {"computeenv/python.exe", "computeenv/pythonw.exe"}, "computeenv/python.exe"},
        {"windows computeenv beats freshprobe", true, true,
         {"freshprobe/python.exe", "computeenv/pythonw.exe"}, "computeenv/pythonw.exe"},
        {"windows ignores posix layout", true, false, {"computeenv/bin/python3.11"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row gets its own root, named after the row, so files made for one cannot satisfy
        // the next.
        const fs::path root = tmp / c.name;
        const fs::path envs = root / "runtime/envs";
        fs::create_directories(envs);
        for (const auto& f : c.files) {
            if (f.back() == '/') {
                fs::create_directories(envs / f);
            } else {
                write_file(envs / f, "");
            }
        }
        FakeWindows win;
        // Declared after the fake so that it is destroyed first: the platform is put back while
        // the fake it refers to still exists.
        std::optional<tsy::platform::ScopedPlatform> scoped;
        if (c.windows) scoped.emplace(win);
        const auto got = _compute_python(root, c.farm);
        const auto expected = c.expected ? std::optional<fs::path>(envs / *c.expected) : std::nullopt;
        EXPECT_EQ(got.value_or("<none>"), expected.value_or("<none>")) << c.name;
    }
}

// Both runtimes hold an interpreter, and the install's own has the higher-ranked name python3.11.
// The answer python3 can therefore only come from searching the configured folder in place of
// root/runtime, not in addition to it.
TEST_F(LauncherTest, InterpreterFollowsTheConfiguredRuntime) {
    write_file(tmp / "elsewhere/envs/computeenv/bin/python3", "");
    write_file(tmp / "root/runtime/envs/computeenv/bin/python3.11", "");
    ScopedEnv var{{"TESSALY_RUNTIME_PATH", (tmp / "elsewhere").string()}};
    EXPECT_EQ(_compute_python(tmp / "root").value_or("<none>"), tmp / "elsewhere/envs/computeenv/bin/python3");
}

TEST_F(LauncherTest, EntryPoint) {
    EXPECT_FALSE(_entry_point(tmp.path()));
    write_file(tmp / "main.py", "");
    EXPECT_EQ(_entry_point(tmp.path()).value_or("<none>"), tmp / "main.py");
    write_file(tmp / "main.pyc", "");
    EXPECT_EQ(_entry_point(tmp.path()).value_or("<none>"), tmp / "main.pyc");
    fs::remove(tmp / "main.pyc");
    // The compiled file's name now belongs to a folder, so a plain existence check would wrongly
    // pick it over main.py.
    fs::create_directory(tmp / "main.pyc");
    EXPECT_EQ(_entry_point(tmp.path()).value_or("<none>"), tmp / "main.py") << "a folder is no entry file";
}

TEST_F(LauncherTest, InstallRoot) {
    const fs::path bin = tmp / "install";
    // Only the folder is made; the Tessaly executable itself never exists, so the answer rests on
    // its path and on the files around it.
    fs::create_directories(bin);
    // Neither entry file nor marker: still an install, so its missing entry file is what
    // the launcher reports.
    EXPECT_EQ(detail::install_root_of(bin / "Tessaly"), bin);
    for (const char* marker : {"build.marker", "main.pyc", "main.py"}) {
        write_file(bin / marker, "");
        EXPECT_EQ(detail::install_root_of(bin / "Tessaly"), bin) << marker;
        // Removed again so that each marker is tried alone.
        fs::remove(bin / marker);
    }
    // A launcher of a build tree: the development marker names the tree.
    write_file(tmp / "build" / tsy::app_paths::DEV_ROOT_MARKER, (tmp / "checkout").string() + "\n");
    // The launcher lies in build/launcher and the marker one level up in build, so the search has
    // to climb. The newline after the path is not part of it, and the checkout folder does not
    // have to exist to be the answer.
    EXPECT_EQ(detail::install_root_of(tmp / "build/launcher/Tessaly"), tmp / "checkout");
    // The marker the build writes names the build folder it lies in as well: a copy of
    // that folder (another machine's, or a colleague's) takes nothing from it.
    const fs::path copied = tmp / "copied-build";
    // The second line still says tmp/build while the file lies in copied-build. That mismatch is
    // what makes the marker void.
    write_file(copied / tsy::app_paths::DEV_ROOT_MARKER,
               (tmp / "checkout").string() + "\n" + (tmp / "build").string() + "\n");
    // Here the second line matches the marker's own folder, so the two-line form is honoured just
    // as the one-line form was above.
    write_file(tmp / "build" / tsy::app_paths::DEV_ROOT_MARKER,
               (tmp / "checkout").string() + "\n" + (tmp / "build").string() + "\n");
    EXPECT_EQ(detail::install_root_of(tmp / "build/launcher/Tessaly"), tmp / "checkout");
    // With the marker void, the answer is the folder the launcher sits in, copied-build/launcher,
    // as for a plain install.
    EXPECT_EQ(detail::install_root_of(copied / "launcher/Tessaly"), copied / "launcher");
}

TEST_F(LauncherTest, RelativeFileArgumentsAreMadeAbsolute) {
    write_file(tmp / "shot.json", "");
    fs::create_directories(tmp / "shots/010");
    // The base folder is passed in and differs from the test's working folder, so resolving
    // against the latter would fail every rewritten row.
    const fs::path here = tmp.path();
    struct Case {
        std::string arg;
        std::string expected;
    };
    // An argument is rewritten for its .tsy ending, even though shot.tsy is never created, or
    // because it names something that exists, like shot.json. "42" meets neither test. The empty
    // string needs care: joined to the folder it would name the folder itself, which exists, yet
    // it must stay empty.
    const Case cases[] = {
        {"shot.tsy", (here / "shot.tsy").string()},  // a project file, made or not yet
        {"shots/010/../010", (here / "shots/010").string()},
        {"shot.json", (here / "shot.json").string()},
        {"/abs/shot.tsy", "/abs/shot.tsy"},
        {"--deadline-task", "--deadline-task"},
        {"--out=shot.json", "--out=shot.json"},  // an option's value is the application's
        {"-v", "-v"},
        {"42", "42"},  // names nothing here
        {"", ""},
    };
    std::vector<std::string> args;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        args.push_back(c.arg);
        expected.push_back(c.expected);
    }
    // All rows go through in one call, so the number and order of the arguments are checked along
    // with their text.
    EXPECT_EQ(_absolute_file_arguments(args, here), expected);
}

TEST(CommandLine, FlagsEntryAndArguments) {
    const std::vector<std::string> args = {"--deadline-task", "a b", ""};
    // The interpreter's own options must stand before the script, because Python hands everything
    // after it to the program. Arguments remain separate elements without quoting, so "a b" stays
    // one argument and the empty one is not lost. Farm mode adds only -u, which turns off output
    // buffering.
    EXPECT_EQ(_command_line("/rt/py", "/app/main.py", args, false),
              (std::vector<std::string>{"/rt/py", "-I", "-S", "-B", "-s", "/app/main.py", "--deadline-task",
                                        "a b", ""}));
    EXPECT_EQ(_command_line("/rt/py", "/app/main.py", {}, true),
              (std::vector<std::string>{"/rt/py", "-u", "-I", "-S", "-B", "-s", "/app/main.py"}));
}

TEST_F(LauncherTest, ChildEnvironmentOnWindowsSkipsTheLinuxSteps) {
    FakeWindows win;
    tsy::platform::ScopedPlatform scoped(win);
    const Environ base = {{"LD_PRELOAD", "x.so"},      {"PYTHONPATH", "/p"},         {"PYTHONHOME", "/h"},
                          {"PYTHONSTARTUP", "/s"},      {"PYTHONUSERBASE", "/u"},     {"TESSALY_HOME", "/th"},
                          {"tessaly_projects_path", "/lower/projects"}, {"TESSALY_LAUNCHED", "0"}};
    const Environ env = _child_environment("/app", "/rt", base);
    EXPECT_EQ(env.at("LD_PRELOAD"), "x.so");
    // CC is absent here, whereas ChildEnvironmentShippedProjectsFolder, which runs without the
    // fake, finds it set.
    EXPECT_EQ(env.count("CC"), 0u);
    EXPECT_EQ(env.count("LD_LIBRARY_PATH"), 0u);
    EXPECT_EQ(env.at("TESSALY_BUILD"), "1");
    EXPECT_EQ(env.at("TESSALY_LAUNCHED"), "1");
    // Under the Windows rules the lower-case name is found and its value moves to the upper-case
    // one. The old spelling has to go, or the child would get two names that Windows treats as the
    // same variable.
    EXPECT_EQ(env.at("TESSALY_PROJECTS_PATH"), "/lower/projects");
    EXPECT_EQ(env.count("tessaly_projects_path"), 0u);
    EXPECT_EQ(env.at("PYTHONNOUSERSITE"), "1");
    EXPECT_EQ(env.at("PYTHONDONTWRITEBYTECODE"), "1");
    for (const char* gone : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONUSERBASE"}) {
        EXPECT_EQ(env.count(gone), 0u) << gone;
    }
}

TEST_F(LauncherTest, ChildEnvironmentShippedProjectsFolder) {
    // Even a development root counts as shipped for the application it starts.
    const Environ env = _child_environment(tmp.path(), tmp / "runtime", {{"TESSALY_HOME", "/th"}});
    // This root has neither main.pyc nor build.marker, so by itself it would give root/Projects.
    // Getting the folder under TESSALY_HOME shows that the child environment is built as shipped
    // regardless.
    EXPECT_EQ(env.at("TESSALY_PROJECTS_PATH"), "/th/Projects");
    // Nothing exists at that path in this test, so the variable is set from the runtime folder
    // without looking for the tool.
    EXPECT_EQ(env.at("CC"), (tmp / "runtime/tools/zigcc").string());
}

// ---------------------------------------------------------------- reports

TEST(Alert, FarmWritesOneCollapsedLineOnBothStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Each run of spaces, tabs and line ends shrinks to one space and both ends are trimmed:
    // "/rt/x\n\n\tThe build\r\nis" becomes "/rt/x The build is". A multi-line message thus stays a
    // single log line.
    _alert("  Compute runtime is missing:\n  /rt/x\n\n\tThe build\r\nis incomplete.  ", true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "ERROR: Compute runtime is missing: /rt/x The build is incomplete.\n");
    EXPECT_EQ(err, out);
}

TEST(Alert, DesktopUsesTheMessageBoxOrStandardError) {
    {
        FakeWindows win;
        tsy::platform::ScopedPlatform scoped(win);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        _alert("line one\nline two");
        // Reading a capture also ends it, and GoogleTest allows one per stream at a time, so both
        // must be read before the second half starts its own.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // An ASSERT, because going on with an empty list would make boxes[0] an invalid access.
        ASSERT_EQ(win.boxes.size(), 1u);
        EXPECT_EQ(win.boxes[0].text, "line one\nline two");
        EXPECT_EQ(win.boxes[0].title, "Tessaly");
        EXPECT_EQ(win.boxes[0].style, 16u);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The fake's scope has closed, so the host's way applies: the text goes to standard error with
    // its line break kept, a newline added and no "ERROR: " prefix.
    _alert("line one\nline two");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "line one\nline two\n");
}

TEST(FarmLog, OnlyInFarmMode) {
    ::testing::internal::CaptureStdout();
    // Both calls share one capture, so any text from the quiet one would show up in the
    // comparison.
    _farm_log(false, "quiet");
    _farm_log(true, "entry point: /app/main.py");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[tsy-launcher] entry point: /app/main.py\n");
}

TEST_F(LauncherTest, MissingRuntimeNamesTheWindowsInterpreter) {
    FakeWindows win;
    tsy::platform::ScopedPlatform scoped(win);
    for (const bool farm : {false, true}) {
        // The desktop pass comes first and leaves a box behind; without clearing, the farm pass
        // could not claim that none was opened.
        win.boxes.clear();
        // run_launcher takes no farm switch, so the mode has to be found in the arguments.
        const std::vector<std::string> args = farm ? std::vector<std::string>{"--deadline-task"}
                                                   : std::vector<std::string>{};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_launcher(args, tmp.path()), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The message names python.exe in both modes, although the desktop search prefers
        // pythonw.exe when it is there.
        const std::string expected = (tmp / "runtime/envs/computeenv/python.exe").string();
        if (farm) {
            EXPECT_TRUE(win.boxes.empty()) << "a farm task must never open a window";
            // Standard output is searched anywhere, which leaves room for log lines before the
            // error. Standard error must begin with it: rfind with position 0 can only match at
            // the start. The message's line breaks appear as single spaces here.
            EXPECT_NE(out.find("ERROR: Compute runtime is missing: " + expected + " The portable"), std::string::npos)
                << out;
            EXPECT_EQ(err.rfind("ERROR: Compute runtime is missing: " + expected + " The portable", 0), 0u) << err;
        } else {
            ASSERT_EQ(win.boxes.size(), 1u);
            EXPECT_EQ(win.boxes[0].text,
                      "Compute runtime is missing:\n  " + expected +
                          "\n\nThe portable build is incomplete (or the canonical runtime setting points to the "
                          "wrong folder).");
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
        }
    }
}

// ---------------------------------------------------------------- start-up profile

TEST(StartupProfile, LineFormat) {
    struct Case {
        long pid;
        const char* stage;
        double elapsed;
        double epoch;
        const char* line;
    };
    // Numbers take their shortest exact form but still read as floating point: 1 is written 1.0
    // and 0 is written 0.0. Small values switch to an exponent of two digits, so 0.00001 becomes
    // 1e-05 while 0.000123 stays decimal.
    const std::vector<Case> cases = {
        {123, "entry", 0.000123, 1766094242.123456,
         R"({"pid": 123, "stage": "entry", "elapsed_s": 0.000123, "epoch_s": 1766094242.123456})"},
        {7, "spawn_child", 1e-05, 1.0, R"({"pid": 7, "stage": "spawn_child", "elapsed_s": 1e-05, "epoch_s": 1.0})"},
        {7, "entry", 0.0, 1766094242.5, R"({"pid": 7, "stage": "entry", "elapsed_s": 0.0, "epoch_s": 1766094242.5})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::profile_line(c.pid, c.stage, c.elapsed, c.epoch), std::string(c.line) + "\n");
    }
}

TEST(StartupProfile, AppendsToAPrivateFileAndRefusesPlantedNames) {
    TempDir tmp;
    const fs::path file = tmp / "tessaly-launcher-startup.jsonl";
    ::umask(022);
    // The first call creates the file and the second must add to it, not replace it.
    EXPECT_TRUE(detail::append_profile_line(tmp.path(), "a\n"));
    EXPECT_TRUE(detail::append_profile_line(tmp.path(), "b\n"));
    EXPECT_EQ(tsy::testing::read_file(file), "a\nb\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // With the umask of 022 set above, a file asked for with 0666 would end up as 0644. Exactly
    // 0600 shows that the narrow mode is requested by the code itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted under the name is not followed, whether its target exists or not.
    fs::remove(file);
    write_file(tmp / "victim", "precious\n");
    fs::create_symlink(tmp / "victim", file);
    EXPECT_FALSE(detail::append_profile_line(tmp.path(), "x\n"));
    EXPECT_EQ(tsy::testing::read_file(tmp / "victim"), "precious\n");
    fs::remove(file);
    // Creating through a dangling link would bring its target into being, so the missing target is
    // checked as well as the result.
    fs::create_symlink(tmp / "new-victim", file);
    EXPECT_FALSE(detail::append_profile_line(tmp.path(), "x\n"));
    EXPECT_FALSE(fs::exists(tmp / "new-victim"));

    // A FIFO under the name neither stalls the launcher nor takes the record.
    fs::remove(file);
    // Opening a FIFO for writing normally waits until a reader appears. There is none here, so a
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(detail::append_profile_line(tmp.path(), "x\n"));
}

TEST(StartupProfile, MarkOnlyWhenAskedAtTheTimeOfTheCall) {
    TempDir tmp;
    ScopedEnv env{{"TMPDIR", tmp.path().string()}, {"TESSALY_STARTUP_PROFILE", "yes"}};
    // Built while the variable says "yes", which does not switch recording on. The later record
    // therefore proves that mark() reads the variable on each call, not once at construction.
    const StartupProfile profile;
    profile.mark("entry");
    EXPECT_FALSE(fs::exists(tmp / "tessaly-launcher-startup.jsonl"));
    env.set("TESSALY_STARTUP_PROFILE", "1");
    profile.mark("spawn_child");
    const std::string text = tsy::testing::read_file(tmp / "tessaly-launcher-startup.jsonl");
    // Only the start is compared, since the times differ on each run. It also shows that the
    // earlier "entry" mark was dropped, not kept back and written later.
    EXPECT_EQ(text.rfind("{\"pid\": " + std::to_string(::getpid()) + ", \"stage\": \"spawn_child\", \"elapsed_s\": ", 0),
              0u)
        << text;
}

}  // namespace launcher_test
