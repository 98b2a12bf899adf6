// What the command line tells a new user, held to what it does: every example line of the
// program's help run as it stands, one answer to a folder that is no project, an unknown
// command and a misspelt job parameter named, and progress lines that count the clip's
// own frames.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "app/tests/app_child.h"
#include "app/tests/quay_project.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/support.h"

namespace app_command_line_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using app_child::app;
using app_child::text_of;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The commands the program's own help lists, after its "Subcommands:" heading.
std::vector<std::string> listed_commands() {
    const sp::RunResult help = app({"--help"});
    EXPECT_EQ(help.exit_code, 0) << text_of(help);
    std::vector<std::string> names;
    bool listing = false;
    static const std::regex row(R"(^  ([a-z][a-z-]*)\s)");
    for (const std::string& line : lines_of(help.out)) {
        if (line.starts_with("Subcommands:")) listing = true;
        std::smatch m;
        if (listing && std::regex_search(line, m, row)) names.push_back(m[1]);
    }
    return names;
}

// Every line of a help that is a command line of the program, in the order shown.
std::vector<std::string> example_lines(const std::vector<std::string>& help_of) {
    const sp::RunResult help = app(help_of);
    EXPECT_EQ(help.exit_code, 0) << text_of(help);
    std::vector<std::string> out;
    static const std::regex example(R"(^\s+(tessaly-app .*)$)");
    for (const std::string& line : lines_of(help.out)) {
        std::smatch m;
        if (std::regex_match(line, m, example)) out.push_back(m[1]);
    }
    return out;
}

// A command line as a shell runs it, the program found on PATH.
sp::RunResult shell(const std::string& line) {
    const std::string path = fs::path(TESSALY_APP).parent_path().string() + ":" + std::getenv("PATH");
    return sp::run({.argv = {"bash", "-c", "PATH='" + path + "' && " + line},
                    .stdout_mode = sp::Stdio::pipe,
                    .stderr_mode = sp::Stdio::pipe,
                    .search_path = true},
                   tsy::testing::hang_guard());
}

TEST(HelpExamples, EveryExampleRunsAsShown) {
    // Eight frames: the removal needs five at least.
    app_quay::Quay quay;
    std::vector<std::string> examples = example_lines({"--help"});
    const std::vector<std::string> commands = listed_commands();
    ASSERT_NE(std::find(commands.begin(), commands.end(), "run-job"), commands.end());
    for (const std::string& command : commands)
        for (const std::string& line : example_lines({command, "--help"})) examples.push_back(line);
    // The kinds of run-job, each with its example.
    for (const char* kind : {"--kind mematte_alpha", "--kind vuro_vared_alpha", "--kind void_cleanup",
                             "--kind edge_extend", "track_mode"})
        EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                                [&](const std::string& e) { return e.find(kind) != std::string::npos; }))
            << kind;

    const std::string project = "'" + quay.project.string() + "'";
    for (std::string line : examples) {
        SCOPED_TRACE(line);
        // What the help says to do by hand before its example: Edge Fix reads Soft mattes put
        // in the layer's review folder.
        if (line.find("--kind edge_extend") != std::string::npos) {
            const fs::path review = quay.project / "review" / "layer_1" / ".review_fix";
            fs::create_directories(review);
            for (const auto& matte : fs::directory_iterator(quay.project / "alpha" / "Soft" / "layer_1"))
                if (matte.path().extension() == ".png") fs::copy_file(matte.path(), review / matte.path().filename());
        }
        for (std::size_t at = line.find("PROJECT"); at != std::string::npos; at = line.find("PROJECT", at))
            line.replace(at, 7, project);
        const sp::RunResult r = shell(line);
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        EXPECT_EQ(r.err.find("warning: --params key"), std::string::npos) << text_of(r);
    }
}

TEST(AppCommandLine, AFolderThatIsNoProjectIsAnsweredAlikeByEveryCommand) {
    app_quay::Quay quay;
    const fs::path empty = quay.tmp / "empty";
    fs::create_directories(empty);
    const fs::path plates = quay.tmp / "plates" / "quay";
    for (const fs::path& dir : {quay.tmp / "missing", empty}) {
        const std::string d = dir.string();
        const std::vector<std::vector<std::string>> lines = {
            {"show-project", d},
            {"clip", d},
            {"add-layer", d, "--frame", "0", "--text", "red"},
            {"run-job", d},
            {"run-job", d, "--kind", "mematte_alpha"},
            {"contact-sheet", d, "--out", (quay.tmp / "sheet.png").string()},
            {"matte-sheet", d, "--out", (quay.tmp / "mattes.png").string()},
            {"import", d, plates.string()},
        };
        for (const std::vector<std::string>& args : lines) {
            SCOPED_TRACE(args.front() + " " + d);
            const sp::RunResult r = app(args);
            EXPECT_EQ(r.exit_code, 2) << text_of(r);
            EXPECT_EQ(r.err, "tessaly-app: not a project folder: " + d +
                                 "; give the folder that create-project printed, or make a project with: "
                                 "tessaly-app create-project SOURCE\n")
                << text_of(r);
            EXPECT_EQ(r.out, "");
        }
        EXPECT_FALSE(fs::exists(quay.tmp / "sheet.png"));
        EXPECT_FALSE(fs::exists(quay.tmp / "mattes.png"));
    }
    EXPECT_FALSE(fs::exists(quay.tmp / "missing"));
    EXPECT_TRUE(fs::is_empty(empty));
}

// A project on a share whose file server restarts answers every call with an error: the
// commands name the folder as one that cannot be read, with the system's words, and never
// as no project (whose advice would make a second project in its place).
TEST(AppCommandLine, AProjectThatCannotBeReadIsNotCalledMissing) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    app_quay::Quay quay;
    tsy::testing::CutFs disk(quay.tmp / "backing", quay.tmp / "share");
    const fs::path project = disk.root() / "shot";
    fs::create_directories(project);
    const std::string d = project.string();
    for (const int err : {EIO, ENOTCONN, ETIMEDOUT}) {
        disk.fail(err);
        const std::vector<std::vector<std::string>> lines = {
            {"show-project", d},
            {"add-layer", d, "--frame", "0", "--text", "red"},
            {"run-job", d},
            {"run-job", d, "--kind", "mematte_alpha"},
            {"contact-sheet", d, "--out", (quay.tmp / "sheet.png").string()},
        };
        for (const std::vector<std::string>& args : lines) {
            SCOPED_TRACE(args.front() + " " + std::strerror(err));
            const sp::RunResult r = app(args);
            EXPECT_EQ(r.exit_code, 1) << text_of(r);
            EXPECT_EQ(r.err, "tessaly-app: cannot read the project folder " + d + ": " + std::strerror(err) +
                                 "; its storage cannot be reached now: run this again once it can\n")
                << text_of(r);
        }
        disk.fail(0);
    }
    EXPECT_FALSE(fs::exists(quay.tmp / "sheet.png"));
}

TEST(AppCommandLine, AnUnknownCommandIsNamedWithTheCommands) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'; the commands are create-project, import, show-project"},
        {{"runjob", "/tmp"}, "unknown command 'runjob'; the commands are "},
        {{"run-job", "--kind"}, "--kind"},  // a known command keeps the parser's own answer
        {{}, "A subcommand is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sp::RunResult r = app(c.args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << text_of(r);
        if (!c.args.empty() && c.args.front() != "run-job") {
            for (const char* name : {"add-layer", "run-job", "contact-sheet", "matte-sheet"})
                EXPECT_NE(r.err.find(name), std::string::npos) << text_of(r);
            EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << text_of(r);
        }
    }
}

// A misspelt option is answered with the option it was likely meant to be; a word far from
// every option gets no guess.
TEST(AppCommandLine, AMisspeltOptionIsAnsweredWithTheLikelyOne) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> says;  // none: no suggestion
    };
    const Case cases[] = {
        {{"run-job", "/tmp", "--knd", "track"}, "Did you mean --kind for --knd?"},
        {{"run-job", "/tmp", "--kidn=track"}, "Did you mean --kind for --kidn"},
        {{"run-job", "/tmp", "--parmas", "{}"}, "Did you mean --params for --parmas?"},
        {{"run-job", "/tmp", "--frobnicate"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const sp::RunResult r = app(c.args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("not expected"), std::string::npos) << text_of(r);
        if (c.says)
            EXPECT_NE(r.err.find(*c.says), std::string::npos) << text_of(r);
        else
            EXPECT_EQ(r.err.find("Did you mean"), std::string::npos) << text_of(r);
    }
}

TEST(AppCommandLine, AParameterKeyTheJobDoesNotReadIsNamed) {
    app_quay::Quay quay;
    const std::string project = quay.project.string();
    ASSERT_EQ(app({"run-job", project}).exit_code, 0);
    struct Case {
        std::string kind;
        std::string params;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {"sam3_track", R"({"trackmode": "retrack"})",
         "tessaly-app: warning: --params key 'trackmode' is not a parameter of sam3_track and is left out (for this "
         "one, type \"track_mode\")"},
        {"sam3_track", R"({"frames": 3})",
         "warning: --params key 'frames' is not a parameter of sam3_track and is left out; its parameters are "
         "track_mode, track_direction, threshold, two_pass_crop, total_frames"},
        {"sam3_track", R"({"Track-Direction": "forward"})", "(for this one, type \"track_direction\")"},
        {"sam3_track", R"({"track_mode": "retrack", "_transaction": "x"})", ""},
        {"mematte_alpha", R"({"matte_mode": "regenerate", "follow_r": true, "temporal_smoothing": 0})", ""},
        {"mematte_alpha", R"({"mattemode": "regenerate"})", "(for this one, type \"matte_mode\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.params);
        const sp::RunResult r = app({"run-job", project, "--kind", c.kind, "--params", c.params});
        // The job runs with the keys it knows, as before.
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        if (c.warning.empty())
            EXPECT_EQ(r.err.find("warning: --params key"), std::string::npos) << text_of(r);
        else
            EXPECT_NE(r.err.find(c.warning + "\n"), std::string::npos) << text_of(r);
    }
}

TEST(AppCommandLine, ProgressLinesCountTheClipsOwnFrames) {
    app_quay::Quay quay;
    const fs::path plates = quay.tmp / "plates" / "quay";
    // The movie of the same stills, numbered from 1 for FFmpeg to find them.
    const fs::path from_one = quay.tmp / "from_one";
    fs::create_directories(from_one);
    for (int i = 0; i < 8; ++i)
        fs::copy_file(plates / ("quay." + std::to_string(1001 + i) + ".png"),
                      from_one / ("quay.000" + std::to_string(1 + i) + ".png"));
    const fs::path movie = quay.tmp / "quay.mkv";
    ASSERT_EQ(app_child::movie_of_stills(from_one / "quay.%04d.png", movie).exit_code, 0);
    struct Case {
        fs::path source;
        std::string what;  // the line's first word and its unit
        std::string unit;
    };
    const Case cases[] = {{plates, "import", "stills"}, {movie, "extract", "frames"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string());
        const sp::RunResult r = app({"create-project", c.source.string(), "--dest", (quay.tmp / "made").string()});
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        const std::regex line("^" + c.what + R"( (\d+)/8 )" + c.unit + R"( \((masters|proxies)\)$)");
        std::vector<std::string> progress;
        for (const std::string& l : lines_of(r.err))
            if (l.starts_with(c.what + " ")) progress.push_back(l);
        ASSERT_FALSE(progress.empty()) << text_of(r);
        for (const std::string& l : progress) EXPECT_TRUE(std::regex_match(l, line)) << l;
        EXPECT_EQ(progress.back(), c.what + " 8/8 " + c.unit + " (proxies)") << text_of(r);
        EXPECT_NE(std::find(progress.begin(), progress.end(), c.what + " 8/8 " + c.unit + " (masters)"),
                  progress.end())
            << text_of(r);
    }
}

}  // namespace app_command_line_test
