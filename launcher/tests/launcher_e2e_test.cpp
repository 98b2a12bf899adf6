// The launcher program started on install trees laid out by hand, with a stand-in
// interpreter that records the command line, environment, working folder and standard
// input it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/subprocess.h"
#include "launcher/tests/test_support.h"

namespace launcher_e2e_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A non-empty TSY_TEST_BINARY_DIR counts only when launcher/Tessaly exists below it; otherwise the
// path compiled in as TSY_LAUNCHER_EXE is used, without a message.
fs::path launcher_binary() {
    if (const char* dir = std::getenv("TSY_TEST_BINARY_DIR"); dir && *dir) {
        const fs::path p = fs::path(dir) / "launcher/Tessaly";
        if (fs::exists(p)) return p;
    }
    return fs::path(TSY_LAUNCHER_EXE);
}

// Everything is recorded before the script signals itself or waits, so the records exist even when
// it ends by a signal. Arguments and environment are NUL-separated, which keeps "job file.json"
// one argument and lets values hold newlines. In wait mode the sleep runs in the background
// because a shell runs a trap at once while in `wait`, but only after a foreground command has
// ended. The "ready" file is written after both traps are set, so whoever sees it may send the
// signal. Exit 7 means TERM, 8 means INT, 9 means that the sleep ended by itself.
const char* const STANDIN = R"(#!/bin/sh
d="$TSY_STANDIN_RECORD"
printf '%s\0' "$0" "$@" > "$d/argv"
env -0 > "$d/env"
pwd -P > "$d/cwd"
readlink "/proc/$$/fd/0" > "$d/stdin"
echo "stand-in: hello on stdout"
echo "stand-in: hello on stderr" >&2
if [ -n "$TSY_STANDIN_SIGNAL" ]; then kill -"$TSY_STANDIN_SIGNAL" $$; fi
if [ -n "$TSY_STANDIN_WAIT" ]; then
  sleep "$TSY_STANDIN_WAIT" & sleeper=$!
  trap 'echo TERM > "$d/stopped"; kill $sleeper; exit 7' TERM
  trap 'echo INT > "$d/stopped"; kill $sleeper; exit 8' INT
  echo $$ > "$d/ready"
  wait $sleeper
  exit 9
fi
exit "${TSY_STANDIN_EXIT:-0}"
)";

// The mode becomes 0750. The execute bits are what make the script startable as an interpreter;
// the "interpreter cannot start" case takes them away again.
void write_standin(const fs::path& path) {
    write_file(path, STANDIN);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A separator at the end yields no empty last item: "a\nb\n" gives two items and "" gives none,
// while empty items in the middle are kept. The result therefore does not tell whether the last
// line was terminated; a test that cares has to look at the text itself.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

const std::string ERR_LINE_PREFIX = "ERROR: ";

class InstallTree : public ::testing::Test {
protected:
    // Also called by hand to rebuild a damaged tree. `root` has to be gone before such a call,
    // because copy_file without options fails on an existing target. `env` is assigned as a whole,
    // so changes made to it by a test are lost.
    void SetUp() override {
        root = tmp / "install";
        fs::create_directories(root);
        // A real copy, not a link: the launcher takes its install root from its own file with
        // links resolved, so a link would lead it back to the build folder.
        fs::copy_file(launcher_binary(), root / "Tessaly");
        write_file(root / "build.marker", "");
        write_file(root / "main.py", "print('the application')\n");
        python = root / "runtime/envs/computeenv/bin/python3.11";
        write_standin(python);
        records = tmp / "records";
        tmpdir = tmp / "tmp";
        home = tmp / "home";
        fs::create_directories(records);
        fs::create_directories(tmpdir);
        fs::create_directories(home);
        // Deliberately untidy. The empty values check that empty is treated like unset, the
        // PYTHON* values must not reach the application, and LD_LIBRARY_PATH differs from its
        // _ORIG twin so that a test can tell which of the two was handed on.
        env = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home.string()},
            {"TESSALY_HOME", (home / ".tessaly").string()},
            {"TMPDIR", tmpdir.string()},
            {"TSY_STANDIN_RECORD", records.string()},
            {"LD_PRELOAD", ""},
            {"LD_AUDIT", ""},
            {"LD_LIBRARY_PATH", "/launcher/own/lib"},
            {"LD_LIBRARY_PATH_ORIG", "/orig/lib"},
            {"TESSALY_MODELS_PATH", ""},
            {"PYTHONHOME", "/py/home"},
            {"PYTHONPATH", "/py/path"},
            {"PYTHONSTARTUP", "/py/startup.py"},
            {"PYTHONUSERBASE", "/py/user"},
        };
    }

    // The working folder is the parent of the install tree, not the tree itself. That makes a
    // relative path resolved against the wrong one of the two show up as a different absolute
    // path.
    sp::RunResult launch(const std::vector<std::string>& args, std::optional<fs::path> exe = std::nullopt) {
        std::vector<std::string> argv{(exe ? *exe : root / "Tessaly").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return sp::run(sp::SpawnOptions{.argv = argv, .env = env, .cwd = tmp.path()}, std::chrono::seconds(60));
    }

    // An item is stored at each NUL, so an empty argument is kept as an empty string. Item 0 is
    // the interpreter path the launcher started, and the interpreter's options follow from item 1.
    std::vector<std::string> recorded_argv() {
        std::vector<std::string> out;
        const std::string text = read_file(records / "argv");
        std::string item;
        for (const char c : text) {
            if (c == '\0') {
                out.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        }
        return out;
    }

    sp::Environ recorded_env() {
        sp::Environ out;
        for (const std::string& entry : split(read_file(records / "env"), '\0')) {
            const auto eq = entry.find('=');
            if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        return out;
    }

    // Removes the one newline that pwd, readlink and echo put at the end: "/dev/null\n" is
    // returned as "/dev/null".
    std::string recorded(const char* name) {
        std::string text = read_file(records / name);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    TempDir tmp;
    fs::path root, python, records, tmpdir, home;
    sp::Environ env;
};

std::string crumbs(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "[tsy-launcher] " + line + "\n";
    return out;
}

TEST_F(InstallTree, FarmRunHandsTheApplicationACleanStart) {
    // The second argument contains a space but neither ends in ".tsy" nor exists in the starting
    // folder, so it has to arrive unchanged and as one argument.
    const std::vector<std::string> args = {"--deadline-task", "job file.json", "--verbose"};
    const sp::RunResult r = launch(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string main_py = (root / "main.py").string();
    // The "-u" directly after the interpreter belongs to farm mode; the desktop test expects the
    // same list without it.
    EXPECT_EQ(recorded_argv(), (std::vector<std::string>{python.string(), "-u", "-I", "-S", "-B", "-s", main_py,
                                                         "--deadline-task", "job file.json", "--verbose"}));
    EXPECT_EQ(recorded("cwd"), root.string());
    EXPECT_EQ(recorded("stdin"), "/dev/null");

    const sp::Environ child = recorded_env();
    for (const char* gone : {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH_ORIG", "TESSALY_MODELS_PATH", "PYTHONHOME",
                             "PYTHONPATH", "PYTHONSTARTUP", "PYTHONUSERBASE"}) {
        EXPECT_EQ(child.count(gone), 0u) << gone;
    }
    const std::string gui_lib = (root / "_gui/usr/lib64").string();
    // Only the two ends are fixed: the bundled GUI folder comes first and the value of
    // LD_LIBRARY_PATH_ORIG last, with anything allowed between them. The launcher's own
    // LD_LIBRARY_PATH must not appear at all.
    const std::string& lib = child.at("LD_LIBRARY_PATH");
    EXPECT_EQ(lib.rfind(gui_lib + ":", 0), 0u) << lib;
    EXPECT_EQ(lib.substr(lib.size() - std::string(":/orig/lib").size()), ":/orig/lib") << lib;
    EXPECT_EQ(lib.find("/launcher/own/lib"), std::string::npos) << lib;
    const std::map<std::string, std::string> expected = {
        {"TESSALY_BUILD", "1"},
        {"TESSALY_LAUNCHED", "1"},
        {"TESSALY_RUNTIME_PATH", (root / "runtime").string()},
        {"TESSALY_PROJECTS_PATH", (home / ".tessaly/Projects").string()},
        {"PYTHONNOUSERSITE", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"CC", (root / "runtime/tools/zigcc").string()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"FONTCONFIG_FILE", (root / "_gui/fonts.conf").string()},
        {"QT_XKB_CONFIG_ROOT", (root / "_gui/usr/share/X11/xkb").string()},
    };
    for (const auto& [name, value] : expected) {
        // Looking with count() first turns a missing variable into "<absent>". A bare at() would
        // throw and end the test before the remaining names were compared.
        EXPECT_EQ(child.count(name) ? child.at(name) : "<absent>", value) << name;
    }

    EXPECT_EQ(r.out, crumbs({
                         "farm contract detected: --deadline-task job file.json --verbose",
                         "app root: " + root.string(),
                         "resolved runtime: " + (root / "runtime").string(),
                         "inherited TESSALY_RUNTIME_PATH=(unset)",
                         "inherited TESSALY_MODELS_PATH=(unset)",
                         "inherited TESSALY_PROJECTS_PATH=(unset)",
                         "compute python: " + python.string(),
                         "entry point: " + main_py,
                         "exported TESSALY_RUNTIME_PATH=" + (root / "runtime").string(),
                         "exported TESSALY_MODELS_PATH=(unset)",
                         "exported TESSALY_PROJECTS_PATH=" + (home / ".tessaly/Projects").string(),
                         "stdio handles passed to child: ['stderr', 'stdin', 'stdout']",
                         "spawning: " + python.string() + " -u -I -S -B -s " + main_py +
                             " --deadline-task job file.json --verbose",
                     }) + "stand-in: hello on stdout\n" +
                         crumbs({"app exited with code 0"}));
    EXPECT_EQ(r.err, "stand-in: hello on stderr\n");
}

TEST_F(InstallTree, DesktopRunIsSilent) {
    // The application runs in the install root: the project named from the folder the
    // launcher started in reaches it as that folder's file.
    const sp::RunResult r = launch({"shot.tsy"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // shot.tsy does not exist, so its ending alone makes it a file argument. The expected folder
    // goes through canonical() because the path handed on is free of links even if the temporary
    // folder is reached through one.
    EXPECT_EQ(recorded_argv(), (std::vector<std::string>{python.string(), "-I", "-S", "-B", "-s",
                                                         (root / "main.py").string(),
                                                         (fs::canonical(tmp.path()) / "shot.tsy").string()}));
    EXPECT_EQ(r.out, "stand-in: hello on stdout\n");
    EXPECT_EQ(r.err, "stand-in: hello on stderr\n");
}

TEST_F(InstallTree, ConfiguredFoldersReachTheApplication) {
    const fs::path rt = tmp / "shared-runtime";
    // Only "python3" is present here, not the "python3.11" of the fixture, so the search has to go
    // on to another interpreter name. The runtime also lies outside the install root and is found
    // through TESSALY_RUNTIME_PATH alone.
    write_standin(rt / "envs/computeenv/bin/python3");
    // The fixture's TESSALY_MODELS_PATH is empty and so does not hide this machine setting: the
    // log shows the variable as "(unset)" on the way in and as /srv/models on the way out.
    write_file(tmp / "pd/Tessaly/Config/config.json", R"({"models_dir": "/srv/models"})");
    env["TESSALY_RUNTIME_PATH"] = rt.string();
    env["TESSALY_PROJECTS_PATH"] = "/srv/projects";
    env["ProgramData"] = (tmp / "pd").string();
    // Uses the form with "=" and a value; the breadcrumbs checked below appear only if that is
    // recognised as a farm flag too.
    const sp::RunResult r = launch({"--deadline-session=4"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(recorded_argv().at(0), (rt / "envs/computeenv/bin/python3").string());
    const sp::Environ child = recorded_env();
    EXPECT_EQ(child.at("TESSALY_RUNTIME_PATH"), rt.string());
    EXPECT_EQ(child.at("TESSALY_MODELS_PATH"), "/srv/models");
    EXPECT_EQ(child.at("TESSALY_PROJECTS_PATH"), "/srv/projects");
    EXPECT_EQ(child.at("CC"), (rt / "tools/zigcc").string());
    for (const std::string& line : {"inherited TESSALY_RUNTIME_PATH=" + rt.string(),
                                   std::string("inherited TESSALY_MODELS_PATH=(unset)"),
                                   std::string("exported TESSALY_MODELS_PATH=/srv/models"),
                                   std::string("exported TESSALY_PROJECTS_PATH=/srv/projects")}) {
        EXPECT_NE(r.out.find("[tsy-launcher] " + line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
}

TEST_F(InstallTree, ExitCodePassthrough) {
    struct Case {
        const char* name;
        const char* var;
        const char* value;
        int launcher_code;
        const char* crumb;
    };
    // The breadcrumb and the exit code differ for a child ended by a signal: signal 9 is logged as
    // -9, while the launcher exits with 128 + 9 = 137; signal 15 gives -15 and 143. Ordinary codes
    // are the same in both, up to 255.
    const std::vector<Case> cases = {
        {"success", "TSY_STANDIN_EXIT", "0", 0, "app exited with code 0"},
        {"failure", "TSY_STANDIN_EXIT", "3", 3, "app exited with code 3"},
        {"high code", "TSY_STANDIN_EXIT", "255", 255, "app exited with code 255"},
        {"killed", "TSY_STANDIN_SIGNAL", "9", 137, "app exited with code -9"},
        {"terminated", "TSY_STANDIN_SIGNAL", "15", 143, "app exited with code -15"},
    };
    for (const auto& c : cases) {
        env.erase("TSY_STANDIN_EXIT");
        env.erase("TSY_STANDIN_SIGNAL");
        env[c.var] = c.value;
        const sp::RunResult farm = launch({"--deadline-task"});
        EXPECT_EQ(farm.exit_code, c.launcher_code) << c.name;
        EXPECT_NE(farm.out.find("[tsy-launcher] " + std::string(c.crumb) + "\n"), std::string::npos) << c.name;
        EXPECT_EQ(launch({}).exit_code, c.launcher_code) << c.name << " (desktop)";
    }
}

TEST_F(InstallTree, FailuresBeforeTheStart) {
    struct Case {
        const char* name;
        // Run after the tree has been rebuilt. The lambdas refer to the fixture's paths, which
        // SetUp() fills with the same values each time.
        std::function<void()> damage;
        std::string message;  // as the message box would show it
        // True where the message ends in the system's own error text, which the test does not fix.
        bool prefix_only;
    };
    const std::string expected_python = (root / "runtime/envs/computeenv/bin/python3.11").string();
    const std::vector<Case> cases = {
        {"no runtime", [&] { fs::remove_all(root / "runtime"); },
         "Compute runtime is missing:\n  " + expected_python +
             "\n\nThe portable build is incomplete (or the canonical runtime setting points to the wrong folder).",
         false},
        {"no entry file", [&] { fs::remove(root / "main.py"); }, "Application entry point (main.pyc) is missing.",
         false},
        // Without the marker as well it is still this install that lacks its entry file.
        {"no entry file nor marker",
         [&] {
             fs::remove(root / "main.py");
             fs::remove(root / "build.marker");
         },
         "Application entry point (main.pyc) is missing.", false},
        {"interpreter cannot start",
         [&] { fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write); },
         "Failed to launch the application:\n", true},
    };
    for (const auto& c : cases) {
        // The fixture has already built a tree when the test begins, so the removal is needed even
        // for the first case. Clearing the records as well lets the check for a missing argv file
        // at the end of the loop mean something.
        fs::remove_all(root);  // a fresh tree for each case
        fs::remove_all(records);
        SetUp();
        c.damage();
        // `env` names no display, so the desktop message is expected on standard error instead of
        // in a box.
        const sp::RunResult desktop = launch({});
        EXPECT_EQ(desktop.exit_code, 1) << c.name;
        EXPECT_EQ(desktop.out, "") << c.name;
        if (c.prefix_only) {
            EXPECT_EQ(desktop.err.rfind(c.message, 0), 0u) << c.name << ": " << desktop.err;
            // The + 1 stands for the final newline; anything longer than message and newline must
            // be error text.
            EXPECT_GT(desktop.err.size(), c.message.size() + 1) << "the error's text follows";
        } else {
            EXPECT_EQ(desktop.err, c.message + "\n") << c.name;
        }

        const sp::RunResult farm = launch({"--deadline-task"});
        EXPECT_EQ(farm.exit_code, 1) << c.name;
        // Exactly one error line, the last thing on standard output and all of standard error.
        const auto lines = split(farm.err, '\n');
        ASSERT_EQ(lines.size(), 1u) << c.name << ": " << farm.err;
        const std::string& line = lines[0];
        // Farm mode has to fit the message on one line: "missing:\n  /x" becomes "missing: /x". A
        // prefix that ends in a newline ends in a space afterwards and still matches the start of
        // the line.
        std::string collapsed = std::regex_replace(c.message, std::regex("\\s+"), " ");
        if (!c.prefix_only) {
            EXPECT_EQ(line, ERR_LINE_PREFIX + collapsed) << c.name;
        } else {
            EXPECT_EQ(line.rfind(ERR_LINE_PREFIX + collapsed, 0), 0u) << c.name << ": " << line;
        }
        // The last line.size() + 1 characters are the error line with its newline. The next check
        // looks for the first "ERROR: " and expects it at this same position, which rules out an
        // earlier one.
        EXPECT_EQ(farm.out.substr(farm.out.size() - line.size() - 1), line + "\n") << c.name;
        EXPECT_EQ(farm.out.find("ERROR: "), farm.out.size() - line.size() - 1) << c.name;
        EXPECT_FALSE(fs::exists(records / "argv")) << c.name;
    }
}

TEST_F(InstallTree, StartupProfile) {
    const fs::path file = tmpdir / "tessaly-launcher-startup.jsonl";
    ASSERT_EQ(launch({}).exit_code, 0);
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "nothing is written unless asked";

    env["TESSALY_STARTUP_PROFILE"] = "1";
    ASSERT_EQ(launch({}).exit_code, 0);
    const std::string text = read_file(file);
    // Fixes the order of the fields and the two stage names, and captures pid, stage, elapsed time
    // and wall-clock time as groups 1 to 4.
    const std::regex line_re(
        R"re(\{"pid": (\d+), "stage": "(entry|spawn_child)", "elapsed_s": ([0-9.e+-]+), "epoch_s": ([0-9.e+-]+)\})re");
    const auto lines = split(text, '\n');
    ASSERT_EQ(lines.size(), 2u) << text;
    // Checked separately because split() gives the same two lines with or without the final
    // newline.
    ASSERT_EQ(text.back(), '\n');
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[0], first, line_re)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], second, line_re)) << lines[1];
    EXPECT_EQ(first[2], "entry");
    EXPECT_EQ(second[2], "spawn_child");
    EXPECT_EQ(first[1], second[1]) << "one launcher";
    // Both times count from the same start on a steady clock, so the later stage cannot have the
    // smaller value. Equal values are allowed for a very quick start.
    EXPECT_LE(std::stod(first[3]), std::stod(second[3]));
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(std::stod(first[4]), now, 120.0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted under the shared name is not followed, and the start goes on.
    fs::remove(file);
    write_file(tmp / "victim", "precious\n");
    // Profiling is still switched on here, so the launcher does try to write. It must leave the
    // link's target as it was and still exit with 0, since a profile that cannot be written is no
    // reason to fail a start.
    fs::create_symlink(tmp / "victim", file);
    ASSERT_EQ(launch({"--deadline-task"}).exit_code, 0);
    EXPECT_EQ(read_file(tmp / "victim"), "precious\n");
}

TEST_F(InstallTree, DevelopmentTreeRootIsNamedByItsMarker) {
    const fs::path tree = tmp / "tree";
    fs::create_directories(tree / "build/launcher");
    // No entry file lies beside this copy, and the marker sits one folder above it. The root has
    // to come from the text inside the marker, which names `tree`, not from the place where the
    // marker lies.
    fs::copy_file(root / "Tessaly", tree / "build/launcher/Tessaly");
    write_file(tree / "build" / tsy::app_paths::DEV_ROOT_MARKER, tree.string() + "\n");
    write_file(tree / "main.py", "");
    // There is no "computeenv" here, so the search has to fall back to "freshprobe", and to the
    // plain name "python" within it.
    write_standin(tree / "runtime/envs/freshprobe/bin/python");
    const sp::RunResult r = launch({"--deadline-task"}, tree / "build/launcher/Tessaly");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(recorded("cwd"), tree.string());
    EXPECT_NE(r.out.find("[tsy-launcher] app root: " + tree.string() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(recorded_argv().at(0), (tree / "runtime/envs/freshprobe/bin/python").string());
}

// A folder named relatively, in a variable or in a settings file, is the folder it names in
// the folder the user started the launcher from (the launcher and the application agree on
// it), also though the application runs in the install tree.
TEST_F(InstallTree, RelativeFoldersAreHandedOnAsTheUserMeantThem) {
    struct Case {
        const char* name;
        // An empty optional removes the variable instead of setting it, which is how the second
        // case makes HOME decide the user folder.
        std::map<std::string, std::optional<std::string>> vars;
        std::map<std::string, std::string> files;  // below the folder the launcher starts in
        std::map<std::string, std::string> expected;  // in the application's environment
    };
    const fs::path start = tmp.path();
    // A folder named inside a settings file is also relative to the starting folder, not to the
    // file: "studio-models" in userhome/models_dir.json means <start>/studio-models, not
    // <start>/userhome/studio-models. "./m/" must come out tidied, as <start>/m.
    const std::vector<Case> cases = {
        {"relative TESSALY_HOME",
         {{"TESSALY_HOME", "userhome"}},
         {{"userhome/models_dir.json", R"({"override_machine": true, "models_dir": "studio-models"})"}},
         {{"TESSALY_HOME", (start / "userhome").string()},
          {"TESSALY_PROJECTS_PATH", (start / "userhome/Projects").string()},
          {"TESSALY_MODELS_PATH", (start / "studio-models").string()}}},
        {"relative HOME",
         {{"TESSALY_HOME", std::nullopt}, {"HOME", "rel-home"}},
         {{"rel-home/.tessaly/models_dir.json", R"({"override_machine": true, "models_dir": "./m/"})"}},
         {{"HOME", (start / "rel-home").string()},
          {"TESSALY_PROJECTS_PATH", (start / "rel-home/.tessaly/Projects").string()},
          {"TESSALY_MODELS_PATH", (start / "m").string()}}},
        {"relative machine settings",
         {{"ProgramData", "pd"}},
         {{"pd/Tessaly/Config/config.json", R"({"models_dir": "shared/models"})"}},
         {{"TESSALY_MODELS_PATH", (start / "shared/models").string()}}},
    };
    for (const auto& c : cases) {
        const sp::Environ saved = env;
        for (const auto& [name, value] : c.vars) {
            if (value)
                env[name] = *value;
            else
                env.erase(name);
        }
        for (const auto& [rel, text] : c.files) write_file(start / rel, text);
        for (const bool farm : {true, false}) {
            // Emptied before each start so that an old record cannot pass for the result of this
            // one.
            fs::remove_all(records);
            fs::create_directories(records);
            const sp::RunResult r = launch(farm ? std::vector<std::string>{"--deadline-task"} : std::vector<std::string>{});
            ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err;
            const sp::Environ child = recorded_env();
            for (const auto& [name, value] : c.expected)
                EXPECT_EQ(child.count(name) ? child.at(name) : "<absent>", value) << c.name << ": " << name;
            EXPECT_EQ(child.at("TESSALY_LAUNCHED"), "1") << c.name;
            if (farm) {
                EXPECT_NE(r.out.find("[tsy-launcher] exported TESSALY_PROJECTS_PATH=" + start.string() + "/"),
                          std::string::npos)
                    << c.name << "\n" << r.out;
            }
        }
        // A settings file left behind could be read by a later case; the variables are put back
        // for the same reason.
        for (const auto& [rel, text] : c.files) fs::remove(start / rel);
        env = saved;
    }
    EXPECT_FALSE(fs::exists(root / "userhome")) << "nothing is resolved against the install tree";
}

// Settings files as other editors and other hands leave them: a byte-order mark is read; a
// file that cannot be used (special files among them) counts as absent, at once, and
// standard error says which file was ignored and why.
TEST_F(InstallTree, SettingsFilesThatCannotBeUsedAreReportedAndSkipped) {
    const fs::path user_file = home / ".tessaly/models_dir.json";
    const fs::path machine_file = tmp / "pd/Tessaly/Config/config.json";
    env["ProgramData"] = (tmp / "pd").string();
    // Gives a fallback that can be told apart from the file: /from/the/file shows that the
    // settings file was used, /from/the/variable that it was skipped. The user file can win over
    // the variable only because it sets override_machine.
    env["TESSALY_MODELS_PATH"] = "/from/the/variable";
    const std::string override_text = R"({"override_machine": true, "models_dir": "/from/the/file"})";
    struct Case {
        const char* name;
        fs::path file;
        std::function<void(const fs::path&)> make;
        std::string models;  // the application's TESSALY_MODELS_PATH
        std::string reason;  // in the report; empty when the file is used
    };
    // Builds a maker that holds its own copy of the text, since it is called long after the
    // temporary string passed in has gone.
    const auto text = [](std::string content) { return [content](const fs::path& p) { write_file(p, content); }; };
    // The FIFO has no writer and /dev/zero has no end, so simply opening or reading them could
    // block or go on for ever; the launcher has to look at the kind of file first. The oversized
    // file is valid JSON of a little over 2 MiB (2 << 20 bytes of padding), so its size is the
    // sole reason to refuse it.
    std::vector<Case> cases = {
        {"byte-order mark", user_file, text("\xEF\xBB\xBF" + override_text), "/from/the/file", ""},
        {"comment line", user_file, text("// set by IT\n" + override_text), "/from/the/variable", "is not valid JSON"},
        {"trailing comma", user_file, text(R"({"override_machine": true, "models_dir": "/from/the/file",})"),
         "/from/the/variable", "is not valid JSON"},
        {"FIFO", user_file, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "/from/the/variable",
         "is a FIFO, not a regular file"},
        {"link to /dev/zero", user_file, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "/from/the/variable", "is a character device, not a regular file"},
        {"folder", user_file, [](const fs::path& p) { fs::create_directories(p); }, "/from/the/variable",
         "is a folder, not a regular file"},
        {"machine FIFO", machine_file, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "/from/the/variable", "is a FIFO, not a regular file"},
        {"machine too large", machine_file, text(R"({"models_dir": "/x", "pad": ")" + std::string(2 << 20, 'x') + "\"}"),
         "/from/the/variable", "is larger than 1 MiB"},
    };
    // Root may read a file whatever its permissions are, so this case can show nothing when the
    // tests run as root.
    if (::geteuid() != 0) {
        cases.push_back({"unreadable", user_file,
                         [&](const fs::path& p) {
                             write_file(p, override_text);
                             fs::permissions(p, fs::perms::none);
                         },
                         "/from/the/variable", "cannot be read (Permission denied)"});
    }
    for (const auto& c : cases) {
        // Both places are cleared so that one settings file exists at a time. For the /dev/zero
        // case remove_all deletes the link itself, not what it points to.
        fs::remove_all(home / ".tessaly");
        fs::remove_all(tmp / "pd");
        fs::create_directories(c.file.parent_path());
        c.make(c.file);
        for (const bool farm : {true, false}) {
            fs::remove_all(records);
            fs::create_directories(records);
            const sp::RunResult r = launch(farm ? std::vector<std::string>{"--deadline-task"} : std::vector<std::string>{});
            ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err;
            EXPECT_EQ(recorded_env().at("TESSALY_MODELS_PATH"), c.models) << c.name;
            const std::string report = "the settings file " + c.file.string() + " is ignored: it " + c.reason;
            const auto lines = split(r.err, '\n');
            const auto reports = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find("the settings file ") != std::string::npos;
            });
            if (c.reason.empty()) {
                EXPECT_EQ(reports, 0) << c.name << "\n" << r.err;
            } else {
                EXPECT_EQ(reports, 1) << c.name << ": said once\n" << r.err;
                EXPECT_NE(r.err.find(report), std::string::npos) << c.name << "\n" << r.err;
            }
        }
    }
}

// A stop sent to the launcher (a farm manager's SIGTERM, an interrupt from a script)
// reaches the application; the launcher waits for it and ends by its status.
TEST_F(InstallTree, AStopSentToTheLauncherReachesTheApplication) {
    struct Case {
        const char* name;
        int sig;
        std::string seen;
        int code;
    };
    const std::vector<Case> cases = {{"SIGTERM", SIGTERM, "TERM", 7}, {"SIGINT", SIGINT, "INT", 8}};
    env["TSY_STANDIN_WAIT"] = "60";
    for (const auto& c : cases) {
        for (const bool farm : {true, false}) {
            fs::remove_all(records);
            fs::create_directories(records);
            std::vector<std::string> argv{(root / "Tessaly").string()};
            if (farm) argv.push_back("--deadline-task");
            // Started with spawn() instead of launch() because the test needs the process id while
            // the launcher is still running.
            sp::Child launcher = sp::spawn({.argv = argv,
                                            .env = env,
                                            .cwd = tmp.path(),
                                            .stdin_mode = sp::Stdio::null,
                                            .stdout_mode = sp::Stdio::null,
                                            .stderr_mode = sp::Stdio::null});
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!fs::exists(records / "ready") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(fs::exists(records / "ready")) << c.name << ": the application never started";
            // The signal goes to the launcher's process alone, not to its group, so "stopped" can
            // appear only if the launcher passes it on.
            ASSERT_EQ(::kill(launcher.pid(), c.sig), 0);
            const std::optional<int> code = launcher.wait(std::chrono::seconds(60));
            ASSERT_TRUE(code.has_value()) << c.name << ": the launcher did not end";
            EXPECT_EQ(*code, c.code) << c.name << (farm ? " (farm)" : " (desktop)");
            EXPECT_EQ(recorded("stopped"), c.seen) << c.name << (farm ? " (farm)" : " (desktop)");
        }
    }
}

TEST_F(InstallTree, FarmWithoutStandardOutput) {
    // The farm manager may start the launcher with no standard output at all: breadcrumbs
    // fall back to standard error, and only the handles that exist are handed on.
    sp::SpawnOptions options{
        .argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", (root / "Tessaly").string(), "--deadline-task"},
        .env = env,
        .cwd = tmp.path(),
    };
    // The shell closes descriptor 1 and then replaces itself with the launcher, which is "$0"
    // here, with the farm flag as its argument. The exit code is therefore the launcher's own.
    const sp::RunResult r = sp::run(options, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The full farm run lists 'stdout' here as well; its absence shows that the list follows the
    // handles that are really open.
    EXPECT_NE(r.err.find("[tsy-launcher] stdio handles passed to child: ['stderr', 'stdin']\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[tsy-launcher] app exited with code 0\n"), std::string::npos) << r.err;
}

}  // namespace launcher_e2e_test
