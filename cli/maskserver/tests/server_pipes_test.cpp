// The server program as a child over real pipes: the ready event, ping, refused lines,
// unknown and not-built commands, shutdown, the end of input, the command line, the
// parent watchdog, and the same server driven through Hostlink.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "backend/engine_host/hostlink.h"
#include "cli/maskserver/server.h"
#include "cli/maskserver/tests/server_process.h"
#include "engines/segmentation/model_folder.h"

namespace server_pipes_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

using tsy::testing::LineReader;
using tsy::testing::ServerProcess;

// Each test starts its own server as a local of the test body, so the process object is destroyed
// before this folder, which is a member of the fixture.
class ServerPipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp;
};

// Compared as exact text, so the order of keys and the spacing of the protocol count as well as
// the content.
const char* const kReady = R"({"type": "server_ready"})";

// One server takes every case in turn, so a refused line must neither end the process nor spoil
// the answer to the line after it.
TEST_F(ServerPipes, ReadyPingAndRefusedLines) {
    ServerProcess server(tmp.path());
    EXPECT_EQ(server.answer(), kReady);
    struct Case {
        std::string line;
        std::string answer;
    };
    // A line that gives no usable object gets a bare "error" message without an id; anything later
    // is a "response" that repeats the request's id. An absent id comes back as "", a null one as
    // null. A missing parameter is reported by its quoted name: with image_path given, the first
    // one lacking is 'prompt'. The invalid JSON case needs the raw string delimiter j, because its
    // text holds a bracket followed by a quote, which would close a plain raw string early.
    const Case cases[] = {
        {R"({"command": "ping"})", R"({"id": "", "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})"},
        {R"({"id": null, "command": "ping"})", R"({"id": null, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})"},
        {R"({"id": 7, "command": "ping", "params": {}})", R"({"id": 7, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})"},
        {"{not json", R"j({"type": "error", "message": "Invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"})j"},
        {"[1, 2]", R"({"type": "error", "message": "request must be a JSON object"})"},
        {"\"text\"", R"({"type": "error", "message": "request must be a JSON object"})"},
        {R"({"id": 1, "command": 5})", R"({"id": 1, "type": "response", "success": false, "data": {"error": "command must be a string"}})"},
        {R"({"id": 2, "command": "ping", "params": null})", R"({"id": 2, "type": "response", "success": false, "data": {"error": "params must be an object"}})"},
        {R"({"id": 3, "command": "track"})", R"({"id": 3, "type": "response", "success": false, "data": {"error": "Unknown command: track"}})"},
        {R"({"id": 4})", R"({"id": 4, "type": "response", "success": false, "data": {"error": "Unknown command: "}})"},
        {R"({"id": 5, "command": "segment_frame", "params": {"image_path": "a.png"}})", R"({"id": 5, "type": "response", "success": false, "data": {"error": "'prompt'"}})"},
        {R"({"id": 6, "command": "add_prompt"})", R"({"id": 6, "type": "response", "success": false, "data": {"error": "'frame_index'"}})"},
    };
    for (const Case& c : cases) {
        server.send("\n   \n\t\r\n");  // blank lines are passed over without a word
        server.send(c.line + "\n");
        // An answer to one of the blank lines would be read here in place of the case's own, so
        // this comparison also proves that they are passed over in silence.
        EXPECT_EQ(server.answer(), c.answer) << c.line;
    }
}

TEST_F(ServerPipes, ALineTooLongIsRefusedAndTheNextLineServed) {
    ServerProcess server(tmp.path());
    EXPECT_EQ(server.answer(), kReady);
    // Lines this long may outgrow what a pipe holds, and a write then blocks until the server
    // reads. On a thread of its own the writing can go on while the answers are read below.
    std::thread writer([&] {
        // Lines of white space just past the limit, then of text well past it.
        std::string blank(tsy::maskserver::MAX_LINE_BYTES + 1, ' ');
        // The newline comes on top of MAX_LINE_BYTES + 1 spaces, so the line is over the limit
        // whether or not its end is counted.
        blank.push_back('\n');
        server.send(blank);
        std::string text(tsy::maskserver::MAX_LINE_BYTES + 4096, 'x');
        text.push_back('\n');
        server.send(text);
        server.send("{\"id\": 8, \"command\": \"ping\"}\n");
    });
    EXPECT_EQ(server.answer(), R"({"type": "error", "message": "request line exceeds size limit"})")
        << "white space over the limit is refused, not skipped";
    EXPECT_EQ(server.answer(), R"({"type": "error", "message": "request line exceeds size limit"})");
    // Exactly one refusal per long line: if the tail of the second were taken as a new line,
    // another error would stand here instead of the ping's answer.
    EXPECT_EQ(server.answer(),
              R"({"id": 8, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})");
    // A thread that is still joinable when destroyed terminates the program. The checks above are
    // EXPECT and not ASSERT, so that a mismatch still reaches this join.
    writer.join();
}

TEST_F(ServerPipes, ShutdownAnswersCleansUpAndReadsNoFurther) {
    ServerProcess server(tmp.path(), {"--server", "--checkpoint-dir", "/no/ckpt"});
    EXPECT_EQ(server.answer(), kReady);
    // Both requests go out in one write, so the ping already waits behind the shutdown when that
    // is handled.
    server.send("{\"id\": \"s\", \"command\": \"shutdown\", \"params\": {}}\n{\"id\": 9, \"command\": \"ping\"}\n");
    EXPECT_EQ(server.answer(), R"({"id": "s", "type": "response", "success": true, "data": {"status": "shutdown"}})");
    EXPECT_TRUE(server.out->at_end()) << "the ping behind the shutdown is never answered";
    EXPECT_EQ(server.exit_code(), 0);
    // The log is read after the exit, when nothing more can be added to it.
    const std::string err = server.err->rest();
    const auto first = err.find("[sam3_cli] VRAM cleaned up\n");
    const auto ended = err.find("[sam3_cli] Server loop ended\n");
    ASSERT_NE(first, std::string::npos) << err;
    ASSERT_NE(ended, std::string::npos) << err;
    EXPECT_LT(first, ended);
    // Searching from the loop's end finds a second clean-up line: one is written for the shutdown
    // command, before the loop ends, and one more on the way out.
    EXPECT_NE(err.find("[sam3_cli] VRAM cleaned up\n", ended), std::string::npos) << err;
    // Position 0 means that the ready line is the very first thing on standard error, with no
    // warning ahead of it.
    EXPECT_EQ(err.find("[sam3_cli] Server ready, waiting for commands...\n"), 0u) << err;
}

TEST_F(ServerPipes, EndOfInputEndsTheLoop) {
    ServerProcess server(tmp.path());
    EXPECT_EQ(server.answer(), kReady);
    // No shutdown is sent here: closing the pipe is the only signal, and it must give a normal
    // exit with status 0.
    server.child.close_stdin();
    EXPECT_TRUE(server.out->at_end());
    EXPECT_EQ(server.exit_code(), 0);
    const std::string err = server.err->rest();
    // The two lines are searched as one text, so nothing may be logged between them. Unlike a
    // shutdown command, the end of input needs no clean-up before the loop ends.
    EXPECT_NE(err.find("[sam3_cli] Server loop ended\n[sam3_cli] VRAM cleaned up\n"), std::string::npos) << err;
}

TEST_F(ServerPipes, AnInterruptEndsTheLoopWithCleanUp) {
    ServerProcess server(tmp.path());
    EXPECT_EQ(server.answer(), kReady);
    // An answered ping shows that the loop is serving requests, so the interrupt meets the loop
    // and not the start-up.
    server.send("{\"id\": 1, \"command\": \"ping\"}\n");
    server.answer();
    server.child.send_signal(SIGINT);
    // A process killed by SIGINT would not report a normal status 0: the signal has to be turned
    // into an orderly end.
    EXPECT_EQ(server.exit_code(), 0);
    const std::string err = server.err->rest();
    EXPECT_NE(err.find("[sam3_cli] Server interrupted\n[sam3_cli] VRAM cleaned up\n"), std::string::npos) << err;
}

TEST_F(ServerPipes, CommandLineRefusalsEndWithStatusTwo) {
    // In turn: nothing at all, the mode without the required folder, and a complete command line
    // with one unknown option.
    const std::vector<std::vector<std::string>> refused = {{}, {"--server"}, {"--checkpoint-dir", "/c", "--bogus"}};
    for (const auto& args : refused) {
        ServerProcess server(tmp.path(), args);
        EXPECT_TRUE(server.out->at_end()) << "nothing on the protocol";
        EXPECT_EQ(server.exit_code(), 2);
        // Holds for the third case too, where the folder was given and the fault is --bogus.
        EXPECT_NE(server.err->rest().find("--checkpoint-dir"), std::string::npos);
    }
    ServerProcess help(tmp.path(), {"--help"});
    EXPECT_EQ(help.exit_code(), 0);
    // Help is looked for on standard error, as standard output carries the protocol.
    EXPECT_NE(help.err->rest().find("Path to SAM 3.1 weights directory"), std::string::npos);
}

TEST_F(ServerPipes, TheServerEndsWhenItsParentIsKilled) {
    // A shell starts the server in the background with the test's pipes, tells its pid
    // and waits; killing the shell leaves the server an orphan.
    sp::Environ env = sp::current_environ();
    env["TMPDIR"] = tmp.path().string();
    // A shell without job control gives a background command /dev/null as its input, which the
    // server would take for the end of input. Descriptor 3 keeps a copy of the test's pipe and is
    // handed over as the server's standard input, then closed in the server. The program's path
    // arrives as $0, the argument after the script, so it needs no quoting inside it.
    sp::Child shell = sp::spawn({.argv = {"/bin/sh", "-c", "exec 3<&0; \"$0\" --checkpoint-dir /c <&3 3<&- & echo $!; wait",
                                          TSY_MASKSERVER},
                                 .env = env,
                                 .stdin_mode = sp::Stdio::pipe,
                                 .stdout_mode = sp::Stdio::pipe,
                                 .stderr_mode = sp::Stdio::pipe});
    LineReader out(shell.release_stdout());
    LineReader err(shell.release_stderr());
    const std::string pid_line = out.line().value_or("");
    // Stops here on an empty line, which std::stol below would answer with an exception.
    ASSERT_FALSE(pid_line.empty());
    const pid_t server_pid = static_cast<pid_t>(std::stol(pid_line));
    EXPECT_EQ(out.line(), kReady);
    // The server is the shell's child and not the test's, so the test cannot wait for it. Shell
    // and server share the output pipe, and its end is seen only when both have let go of it.
    shell.kill();
    shell.wait(5000ms);
    // Standard input stays open here, so only the watchdog can end the server.
    EXPECT_TRUE(out.at_end()) << "the server's protocol output ended";
    EXPECT_NE(err.rest().find("[sam3_cli] parent process ended; exiting"), std::string::npos);
    // Signal 0 delivers nothing and only asks whether the pid still exists. The process may be
    // just about to go, hence the short pause; the SIGKILL after it keeps a server whose watchdog
    // failed from outliving the test.
    if (::kill(server_pid, 0) == 0) {
        std::this_thread::sleep_for(200ms);
        ::kill(server_pid, SIGKILL);
    }
}

TEST_F(ServerPipes, DrivenThroughHostlink) {
    // Declared before the link, so these variables are still in place while the link is destroyed.
    tsy::testing::ScopedEnv env({{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}});
    // The program to run is the one in argv; the test puts no file at tmp / maskserver.
    tsy::hostlink::Hostlink link({.env = "sam3env",
                                  .server_script = tmp / "maskserver",
                                  .repo_root = tmp.path(),
                                  .startup_timeout = static_cast<double>(tsy::testing::hang_guard().count()),
                                  .argv = std::vector<std::string>{TSY_MASKSERVER, "--checkpoint-dir", "/no/ckpt",
                                                                   "--server"}});
    EXPECT_EQ(link.request("ping"), (Json{{"status", "ok"}, {"model_loaded", nullptr}}));
    try {
        // With no model loaded the server answers with success false, and the link turns that into
        // a ServerError whose text is the answer's error. A call that returns falls through to
        // ADD_FAILURE.
        link.request("propagate", Json{{"session_id", "s"}});
        ADD_FAILURE() << "no failure";
    } catch (const tsy::ServerError& e) {
        EXPECT_STREQ(e.what(), "No video model loaded");
    }
    const auto pid = link.child_pid();
    ASSERT_TRUE(pid);
    // A refused command is no reason to end the child: the same process is still there until
    // close.
    EXPECT_TRUE(link.has_live_child());
    link.close();
    EXPECT_FALSE(link.has_live_child());
}


// ---------------------------------------------------------------------------------------
// Residency over pipes, with the setup program's checkpoint

class ResidencyPipes : public ServerPipes {
protected:
    // Only the weights are written here; each test starts its server itself. The path kept is the
    // checkpoint file, while the server is given its parent folder.
    void SetUp() override { checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models"); }

    // The variables are set in the test's own process, inherited by the child when it is started,
    // and removed right after. The ready event is read here, so a test can go straight to its
    // requests.
    std::unique_ptr<ServerProcess> start(std::vector<std::pair<std::string, std::string>> env = {}) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        auto server = std::make_unique<ServerProcess>(
            tmp.path(), std::vector<std::string>{"--checkpoint-dir", checkpoint.parent_path().string()});
        for (const auto& [k, v] : env) ::unsetenv(k.c_str());
        EXPECT_EQ(server->answer(), kReady);
        return server;
    }
    // Sends one request and gives its response, passing over its progress messages.
    static Json call(ServerProcess& server, const std::string& request, int* progress = nullptr) {
        // Requests go one at a time: the next message that is not progress is taken for the
        // response, without comparing ids.
        server.send(request + "\n");
        while (true) {
            Json message = Json::parse(server.answer());
            if (message.value("type", "") == "progress") {
                if (progress) ++*progress;
                continue;
            }
            return message;
        }
    }
    // The server's diagnostic lines up to and including the first that holds `marker`.
    static std::vector<std::string> diagnostics_until(ServerProcess& server, const std::string& marker) {
        // Lines are consumed as they are read, so the next call sees only what came after the
        // marker. The tests use this to check one load at a time. If the stream ends first, what
        // was read is returned without the marker.
        std::vector<std::string> lines;
        while (auto line = server.err->line()) {
            lines.push_back(*line);
            if (line->find(marker) != std::string::npos) break;
        }
        return lines;
    }
    static bool any_holds(const std::vector<std::string>& lines, const std::string& part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    fs::path checkpoint;
};

TEST_F(ResidencyPipes, LoadModelMakesTheModeResident) {
    auto server = start();
    int progress = 0;
    // Empty params show the defaults: image_text mode, 16 objects and a threshold of 0.5.
    const Json loaded = call(*server, R"({"id": 1, "command": "load_model", "params": {}})", &progress);
    EXPECT_EQ(progress, 1);
    ASSERT_TRUE(loaded["success"].get<bool>()) << loaded.dump();
    EXPECT_EQ(loaded["data"]["mode"], "image_text");
    EXPECT_EQ(loaded["data"]["max_num_objects"], 16);
    EXPECT_EQ(loaded["data"]["output_prob_thresh"], 0.5);
    EXPECT_EQ(call(*server, R"({"id": 2, "command": "ping"})")["data"]["model_loaded"], "image_text");
    const auto lines = diagnostics_until(*server, "Model loaded: image_text");
    EXPECT_TRUE(any_holds(lines, "image model built in ")) << lines.back();
    EXPECT_FALSE(any_holds(lines, "WARN: shell build")) << "the setup checkpoint fills every key";
}

TEST_F(ResidencyPipes, ModesSwitchThroughTheShelf) {
    auto server = start();
    ASSERT_TRUE(call(*server, R"({"id": 1, "command": "load_model", "params": {"mode": "image_text"}})")["success"]);
    // Reads away the log of the first load. Its "image model built in" line would otherwise turn
    // up in later checks.
    diagnostics_until(*server, "Model loaded: image_text");
    const Json video = call(*server, R"({"id": 2, "command": "load_model", "params": {"mode": "video_track"}})");
    ASSERT_TRUE(video["success"].get<bool>()) << video.dump();
    auto lines = diagnostics_until(*server, "Model loaded: video_track");
    EXPECT_TRUE(any_holds(lines, "SAM3 image_text model kept in host RAM (")) << lines.front();
    EXPECT_TRUE(any_holds(lines, "video predictor built in "));
    ASSERT_TRUE(call(*server, R"({"id": 3, "command": "load_model", "params": {"mode": "image_text"}})")["success"]);
    lines = diagnostics_until(*server, "Model loaded: image_text");
    // The marker's line is the last one read, so back() is the whole "Model loaded" line; "(from
    // host RAM)" marks a model taken from the shelf and not built.
    EXPECT_EQ(lines.back(), "[sam3_cli] Model loaded: image_text (from host RAM), max_num_objects=16");
    EXPECT_FALSE(any_holds(lines, "image model built in "));
    EXPECT_TRUE(any_holds(lines, "SAM3 video_track model kept in host RAM ("));
    // New numbers drop the shelved tracker: the next video load builds it again.
    const Json changed = call(
        *server, R"({"id": 4, "command": "load_model", "params": {"mode": "video_track", "max_num_objects": 3.7}})");
    ASSERT_TRUE(changed["success"].get<bool>()) << changed.dump();
    // The fraction is cut off, not rounded: 3.7 gives 3, where rounding would give 4.
    EXPECT_EQ(changed["data"]["max_num_objects"], 3);
    lines = diagnostics_until(*server, "Model loaded: video_track");
    // Request 3 had put a video_track model in host RAM, but it was made for 16 objects, so a
    // build is expected here and the last line carries no "(from host RAM)".
    EXPECT_TRUE(any_holds(lines, "video predictor built in "));
    EXPECT_EQ(lines.back(), "[sam3_cli] Model loaded: video_track, max_num_objects=3");
    const Json bad = call(*server, R"({"id": 5, "command": "load_model", "params": {"max_num_objects": "abc"}})");
    EXPECT_FALSE(bad["success"].get<bool>());
}

TEST_F(ResidencyPipes, OffloadParksAndTheNextLoadResumes) {
    auto server = start();
    const Json nothing = call(*server, R"({"id": 1, "command": "offload"})");
    // The expected text is parsed and dumped again, so both sides have the same spacing and the
    // whole response is compared. Having nothing to park is a success with parked false, not an
    // error.
    EXPECT_EQ(nothing.dump(), Json::parse(R"({"id": 1, "type": "response", "success": true, "data": {"parked": false, "reason": "nothing_loaded", "peak_reserved_bytes": 0}})").dump());
    ASSERT_TRUE(call(*server, R"({"id": 2, "command": "load_model", "params": {}})")["success"]);
    const Json parked = call(*server, R"({"id": 3, "command": "offload"})");
    ASSERT_TRUE(parked["success"].get<bool>()) << parked.dump();
    EXPECT_EQ(parked["data"]["parked"], true);
    EXPECT_EQ(parked["data"]["moved"], Json::array({"image_model"}));
    EXPECT_EQ(parked["data"]["allocated_bytes"], 0);
    auto lines = diagnostics_until(*server, "SAM3 parked on the CPU: ");
    EXPECT_EQ(lines.back(), "[sam3_cli] SAM3 parked on the CPU: moved=['image_model'] caches=0 MB alloc=0 MB reserved=0 MB");
    // A parked model still counts as loaded: ping goes on naming its mode.
    EXPECT_EQ(call(*server, R"({"id": 4, "command": "ping"})")["data"]["model_loaded"], "image_text");
    ASSERT_TRUE(call(*server, R"({"id": 5, "command": "load_model", "params": {}})")["success"]);
    lines = diagnostics_until(*server, "SAM3 models back on the card in ");
    // The build line of request 2 was consumed by the earlier read, so one found here would mean
    // that the load built the model anew instead of moving it back.
    EXPECT_FALSE(any_holds(lines, "image model built in "));
}

TEST_F(ResidencyPipes, WarmupUnloadAndReclaim) {
    auto server = start();
    const Json warm = call(*server, R"({"id": 1, "command": "warmup"})");
    ASSERT_TRUE(warm["success"].get<bool>()) << warm.dump();
    EXPECT_TRUE(warm["data"].contains("sam3_import_sec"));
    // The checkpoint's size in units of 2^30 bytes, rounded to two places: 1325400064 bytes are
    // 1.234375, times 100 is 123.4375, rounded 123, giving 1.23. A file under about 5.4 million
    // bytes gives 0.
    EXPECT_EQ(warm["data"]["preheat_gb"],
              std::round(static_cast<double>(fs::file_size(checkpoint)) / 1073741824.0 * 100.0) / 100.0);
    EXPECT_TRUE(warm["data"].contains("preheat_sec"));
    const Json cold = call(*server, R"({"id": 2, "command": "warmup", "params": {"preheat_weights": false}})");
    // A single entry leaves no room for the two preheat numbers.
    EXPECT_EQ(cold["data"].size(), 1u) << cold.dump();
    // Stops at the first warmup line, the one of request 1, which did preheat.
    const auto lines = diagnostics_until(*server, "warmup: ");
    EXPECT_TRUE(any_holds(lines, "\"preheat_gb\""));
    ASSERT_TRUE(call(*server, R"({"id": 3, "command": "load_model", "params": {}})")["success"]);
    // The second round unloads with nothing loaded and must get the same answer as the first.
    for (int id : {4, 5}) {
        const Json unloaded = call(*server, R"({"id": )" + std::to_string(id) + R"(, "command": "unload"})");
        EXPECT_EQ(unloaded["data"], Json::parse(R"({"status": "unloaded"})"));
    }
    EXPECT_TRUE(call(*server, R"({"id": 6, "command": "ping"})")["data"]["model_loaded"].is_null());
    EXPECT_EQ(call(*server, R"({"id": 7, "command": "reclaim_vram"})")["data"],
              Json::parse(R"({"status": "reclaimed", "vram": null})"));
}

TEST_F(ResidencyPipes, AMissingCheckpointIsRefusedByName) {
    // The folder is never created, yet the ready event still comes: the checkpoint is missed only
    // when a load asks for it.
    ServerProcess server(tmp.path(), {"--checkpoint-dir", (tmp.path() / "empty").string()});
    EXPECT_EQ(server.answer(), kReady);
    // The newline is a separate ordinary literal, joined to the raw string, in which \n would stay
    // two characters and leave the request line open.
    server.send(R"({"id": 1, "command": "load_model", "params": {}})" "\n");
    server.answer();  // progress
    // The refusal names what is missing, where the server looked and how to fill a folder.
    const std::string error = Json::parse(server.answer())["data"]["error"].get<std::string>();
    // rfind with position 0 tests the beginning only; the list of folders that follows depends on
    // the machine and is left unchecked.
    EXPECT_EQ(error.rfind("SAM 3.1 checkpoint not found in the models folder (models/sam3.1/sam3.1_multiplex.pt); "
                          "the models folders searched: ", 0), 0u) << error;
    EXPECT_NE(error.find("tessaly-setup-models FOLDER"), std::string::npos) << error;
    EXPECT_NE(error.find("TESSALY_MODELS_PATH"), std::string::npos) << error;
}

}  // namespace server_pipes_test
