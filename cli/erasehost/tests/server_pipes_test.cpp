// The server program as a child over real pipes: the ready event, blank and unreadable
// lines, identifiers, unknown commands, ping around unload, shutdown and the end of
// input, the command line, interrupts, library prints and bursts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/write_folders.h"
#include "backend/base/tests/support.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "engines/erase_cpu/fill.h"
#include "engines/erase_cpu/movie_header.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/text_encoder_config.h"
#include "engines/erase_cpu/setup.h"
#include "cli/erasehost/tests/support.h"
#include "cli/erasehost/work_events.h"

namespace server_pipes_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

// Splits what a descriptor delivers into lines, with a time limit on each wait. It owns the
// descriptor and closes it on destruction, so keep one object per descriptor, held by pointer or
// reference: a copy would close the same number a second time.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    ~Lines() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The next line, none at the end of the stream or when `limit` passes.
    std::optional<std::string> next(std::chrono::milliseconds limit = tsy::testing::hang_guard()) {
        // The deadline is fixed once, so a stream that trickles in small pieces cannot stretch the
        // limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The buffer is searched before the end flag and the clock are looked at. One read may
            // bring several lines, and those are still handed out after the stream has ended or
            // the time is up.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            // An unterminated tail is not returned as a line; it stays in the buffer, where rest()
            // picks it up.
            if (eof_) return std::nullopt;
            // The remaining time is cut to whole milliseconds, so less than one millisecond left
            // counts as none.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the deadline
            // decides whether to go on waiting.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // A read of 0 is the end of the stream and a negative one is an error. Both end the
            // reading for good.
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            // A line longer than the chunk builds up here over several turns until its newline
            // arrives.
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything left up to the end of the stream.
    std::string rest() {
        // Each call to next() gets its own full limit, so use this once the child has exited or
        // closed the stream; otherwise it waits the limit out. A last line without a newline is
        // added as it stands, and it stays in the buffer.
        std::string all;
        while (auto l = next()) all += *l + "\n";
        return all + buffer_;
    }

private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

// Placeholder paths for tests that need no model: the ready event comes without a look at them,
// and a command that wants the model fails with an answer. CommandLineRefusals removes one pair by
// position, so the order matters.
const std::vector<std::string> kPaths = {"--void-root", "/no/void", "--model-path", "/no/model",
                                         "--transformer-path", "/no/pass1.safetensors"};

// Appends to a copy, so kPaths itself remains the command line without --server.
std::vector<std::string> with_server() {
    auto args = kPaths;
    args.push_back("--server");
    return args;
}

// Runs the program as a child with its three standard streams on pipes. Requests go in through
// send(), answers come back one line at a time through answer(), and finish() ends the input and
// collects the exit code. Standard error is kept apart in `err` for checks on the log.
class Server {
public:
    Server(const fs::path& tmp, std::vector<std::string> args, sp::Environ extra = {},
           std::optional<fs::path> cwd = std::nullopt) {
        // The child inherits the test's environment with its data folder moved into the temporary
        // directory. The extra variables are applied last, so a test can override any of these.
        sp::Environ env = sp::current_environ();
        env["XDG_DATA_HOME"] = tmp.string();
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> argv = {TSY_ERASEHOST};
        argv.insert(argv.end(), args.begin(), args.end());
        child = sp::spawn({.argv = argv, .env = env, .cwd = cwd, .stdin_mode = sp::Stdio::pipe, .stdout_mode = sp::Stdio::pipe,
                           .stderr_mode = sp::Stdio::pipe});
        // The readers take over the two output descriptors and close them, while the child object
        // keeps the input side for send() and finish().
        out = std::make_unique<Lines>(child.release_stdout());
        err = std::make_unique<Lines>(child.release_stderr());
    }
    ~Server() {
        // A test that stops at a failed assertion may leave the program running, so it is killed
        // here and then waited for, with a bound on the wait.
        if (child.running()) child.kill();
        child.wait(5000ms);
    }
    // Returns void because ASSERT_GT needs that to leave the function. The write blocks while the
    // pipe is full, so a large request gets through just as fast as the server reads it.
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A pipe may accept fewer bytes than offered, so the loop goes on from the first byte
            // not yet written.
            const ssize_t n = ::write(child.stdin_fd(), bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // When no line comes, the result is a JSON string and not an object. Comparisons then fail
    // with a readable text, and loops over events test is_object() to stop.
    Json answer(std::chrono::milliseconds limit = tsy::testing::hang_guard()) {
        auto line = out->next(limit);
        if (!line) return Json("<no line>");
        return tsy::json::loads(*line);
    }
    // Closing the input is how the server learns that no more requests come. The result is empty
    // if it has not exited within a minute. Nothing reads its output during the wait, so fetch
    // large answers first: a child stuck on a full pipe could not exit.
    std::optional<int> finish() {
        child.close_stdin();
        return child.wait(60000ms);
    }

    sp::Child child;
    std::unique_ptr<Lines> out;
    std::unique_ptr<Lines> err;
};

// googletest builds a new fixture for each test, so each one gets a temporary directory of its
// own.
class ErasehostPipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp;
};

TEST_F(ErasehostPipes, ReadyThenBlankAndUnreadableLinesThenPing) {
    Server s(tmp.path(), with_server());
    EXPECT_EQ(s.answer(), Json({{"type", "server_ready"}}));
    // Five lines in one write: an empty one, one of blanks, broken JSON, an array and a ping. The
    // first two get no answer, so three answers follow.
    s.send("\n   \t \n{not json\n[1, 2]\n{\"id\": 7, \"command\": \"ping\"}\n");
    Json bad = s.answer();
    EXPECT_EQ(bad["type"], "error");
    EXPECT_EQ(bad["message"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << bad.dump();
    // There is no identifier to echo from a line that could not be parsed, and none is made up. A
    // parsed object without one does get a new identifier, as the next test shows.
    EXPECT_FALSE(bad.contains("id"));
    EXPECT_EQ(s.answer(), Json({{"type", "error"}, {"message", "request must be a JSON object"}}));
    Json ping = s.answer();
    EXPECT_EQ(ping["id"], 7);
    EXPECT_EQ(ping["type"], "response");
    EXPECT_EQ(ping["success"], true);
    // The first key is checked because the order of the members is part of what is tested, not
    // just their presence.
    EXPECT_EQ(ping["data"].begin().key(), "model_loaded");
    EXPECT_EQ(ping["data"]["model_loaded"], false);
    EXPECT_EQ(ping["data"]["cuda_available"], false);
    // The exit comes before the log is read, because rest() needs the stream to end.
    EXPECT_EQ(s.finish(), 0);
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("[void_cli] Server ready, waiting for commands..."), std::string::npos) << err;
    EXPECT_NE(err.find("[void_cli] Server loop ended"), std::string::npos) << err;
    // Nothing is left on standard output, which confirms that the blank lines were passed over
    // without an answer.
    EXPECT_EQ(s.out->rest(), "");
}

TEST_F(ErasehostPipes, IdentifiersAreKeptOrReplaced) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    // A made-up identifier is eight lowercase hexadecimal digits.
    const std::regex fresh("[0-9a-f]{8}");
    struct Case {
        const char* id_member;  // the text after "{", or "" for no id at all
        std::optional<Json> kept;
    };
    // Absent, 0, false, empty text, null and an empty list all count as no identifier and are
    // replaced. A nonzero number and nonempty text come back unchanged, the number still as a
    // number.
    const std::vector<Case> cases = {
        {"", std::nullopt},          {"\"id\": 0, ", std::nullopt},   {"\"id\": false, ", std::nullopt},
        {"\"id\": \"\", ", std::nullopt}, {"\"id\": null, ", std::nullopt}, {"\"id\": [], ", std::nullopt},
        {"\"id\": 42, ", Json(42)},  {"\"id\": \"abc\", ", Json("abc")},
    };
    for (const Case& c : cases) {
        // The member is spliced in as raw text and brings its own trailing comma, so the empty
        // case still gives valid JSON.
        s.send(std::string("{") + c.id_member + "\"command\": \"ping\"}\n");
        Json answer = s.answer();
        ASSERT_TRUE(answer.contains("id")) << c.id_member;
        if (c.kept) {
            EXPECT_EQ(answer["id"], *c.kept) << c.id_member;
        } else {
            ASSERT_TRUE(answer["id"].is_string()) << c.id_member;
            EXPECT_TRUE(std::regex_match(answer["id"].get<std::string>(), fresh)) << answer.dump();
        }
    }
}

TEST_F(ErasehostPipes, UnknownMissingAndFailingCommandsAreAnsweredAsFailed) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    struct Case {
        std::string line;
        std::string error;
    };
    // An absent command is reported with an empty name, and one that is not text is shown as its
    // JSON. The two predict requests carry no parameters, so the error is the first required key
    // in quotes, for example 'video_path'.
    const std::vector<Case> cases = {
        {R"({"id": 1, "command": "fly"})", "Unknown command: fly"},
        {R"({"id": 2})", "Unknown command: "},
        {R"({"id": 3, "command": ["ping"]})", "Unknown command: [\"ping\"]"},
        {R"({"id": 4, "command": 5})", "Unknown command: 5"},
        // The model repository is not where --void-root points.
        {R"({"id": 5, "command": "load_model", "params": {}})", "No module named 'config.quadmask_cogvideox'"},
        {R"({"id": 6, "command": "predict"})", "'video_path'"},
        {R"({"id": 7, "command": "predict_pass2"})", "'pass1_video_path'"},
    };
    for (const Case& c : cases) {
        s.send(c.line + "\n");
        Json answer = s.answer();
        EXPECT_EQ(answer["success"], false) << c.line;
        // Comparing the whole object shows that a failure carries the error text and no other
        // member.
        EXPECT_EQ(answer["data"], Json({{"error", c.error}})) << c.line;
    }
    // The server is still up.
    s.send("{\"id\": 9, \"command\": \"ping\"}\n");
    EXPECT_EQ(s.answer()["success"], true);
    // Failed commands do not affect the exit code: the end of the input still gives 0.
    EXPECT_EQ(s.finish(), 0);
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("KeyError"), std::string::npos) << err;  // the trace stays on stderr
}

TEST_F(ErasehostPipes, UnloadThenPingThenShutdownEndsTheLoop) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    // Three requests go in one write and are answered in that order. Unloading succeeds even
    // though no model was ever loaded.
    s.send("{\"id\": 1, \"command\": \"ping\"}\n{\"id\": 2, \"command\": \"unload\"}\n{\"id\": 3, \"command\": \"ping\"}\n");
    EXPECT_EQ(s.answer()["data"]["model_loaded"], false);
    EXPECT_EQ(s.answer(), Json({{"id", 2}, {"type", "response"}, {"success", true}, {"data", {{"status", "unloaded"}}}}));
    EXPECT_EQ(s.answer()["data"]["model_loaded"], false);
    // The ping is sent together with the shutdown, so it is already on its way when the loop ends.
    s.send("{\"id\": 4, \"command\": \"shutdown\"}\n{\"id\": 5, \"command\": \"ping\"}\n");
    EXPECT_EQ(s.answer(), Json({{"id", 4}, {"type", "response"}, {"success", true}, {"data", {{"status", "shutdown"}}}}));
    // The input is still open here, so the exit is due to the command and not to the end of input
    // that finish() would cause.
    EXPECT_EQ(s.child.wait(10000ms), 0);
    EXPECT_EQ(s.out->rest(), "");  // the line after shutdown is never read
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("[void_cli] Pipeline unloaded"), std::string::npos) << err;
    EXPECT_NE(err.find("[void_cli] Server loop ended"), std::string::npos) << err;
}

TEST_F(ErasehostPipes, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string on_stderr;
    };
    auto without_model = with_server();
    // Elements 2 and 3 are --model-path and its value; the --void-root pair before them stays.
    without_model.erase(without_model.begin() + 2, without_model.begin() + 4);
    auto extra = with_server();
    extra.push_back("--bogus");
    const std::vector<Case> cases = {
        {kPaths, "[void_cli] Non-server mode is not supported; pass --server."},
        {without_model, "--model-path"},
        {extra, "--bogus"},
    };
    for (const Case& c : cases) {
        Server s(tmp.path(), c.args);
        // A refused command line exits with 2 and prints nothing on standard output, not even the
        // ready event, so a caller waiting for that event sees the stream end.
        EXPECT_EQ(s.finish(), 2);
        EXPECT_EQ(s.out->rest(), "");
        const std::string err = s.err->rest();
        EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
    }
}

TEST_F(ErasehostPipes, HelpGoesToStandardOutput) {
    // None of the required paths is given: help is answered before they are demanded.
    Server s(tmp.path(), {"--help"});
    EXPECT_EQ(s.finish(), 0);
    const std::string out = s.out->rest();
    EXPECT_NE(out.find("VOID CogVideoX-Fun persistent inference server"), std::string::npos) << out;
    EXPECT_NE(out.find("Path to void_pass2.safetensors (optional \u2014 enables predict_pass2)"), std::string::npos);
}

TEST_F(ErasehostPipes, InterruptDuringARequestEndsWithoutAnAnswer) {
    // The stall holds the ping for five seconds, which leaves time for the signal to arrive in the
    // middle of the request.
    Server s(tmp.path(), with_server(), {{"TESSALY_ERASEHOST_TEST_STALL_MS", "5000"}});
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": 1, \"command\": \"ping\"}\n");
    // The library print on the program's standard output shows the request is in hand.
    while (auto line = s.err->next()) {
        if (line->find("library print") != std::string::npos) break;
    }
    s.child.send_signal(SIGINT);
    // An interrupt ends in an ordinary exit with 0, unlike SIGTERM, which a later test expects to
    // see as the cause of death. The ping it cut short gets no answer.
    EXPECT_EQ(s.child.wait(10000ms), 0);
    EXPECT_EQ(s.out->rest(), "");
    EXPECT_NE(s.err->rest().find("[void_cli] Server interrupted"), std::string::npos);
}

TEST_F(ErasehostPipes, LibraryPrintsNeverReachTheProtocolAndABurstIsAnsweredInOrder) {
    // A short stall is enough here, since both requests are to finish.
    Server s(tmp.path(), with_server(), {{"TESSALY_ERASEHOST_TEST_STALL_MS", "50"}});
    ASSERT_EQ(s.answer()["type"], "server_ready");
    // The second request is sent without waiting for the first answer, so it queues up during the
    // stall.
    s.send("{\"id\": \"a\", \"command\": \"ping\"}\n{\"id\": \"b\", \"command\": \"unload\"}\n");
    EXPECT_EQ(s.answer()["id"], "a");
    EXPECT_EQ(s.answer()["id"], "b");
    EXPECT_EQ(s.finish(), 0);
    // Standard output held the answers and nothing else. Both prints, through C stdio and through
    // C++ streams, turn up in the log checked below.
    EXPECT_EQ(s.out->rest(), "");
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("library print through printf"), std::string::npos) << err;
    EXPECT_NE(err.find("library print through std::cout"), std::string::npos) << err;
}

TEST_F(ErasehostPipes, AnOverLongLineIsSkippedAndTheNextIsServed) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    std::string huge = "{\"id\": 1, \"command\": \"ping\", \"pad\": \"";
    // With the JSON around it the line is a little longer than 64 MiB, which takes it over the
    // size limit.
    huge.append(64u * 1024u * 1024u, 'x');
    huge += "\"}\n{\"id\": 2, \"command\": \"ping\"}\n";
    // Both lines go in one stream of bytes, so the server has to drop the first exactly up to its
    // newline to find the second whole.
    s.send(huge);
    // The error has no identifier although the line contained one, as an over-long line is not
    // parsed.
    EXPECT_EQ(s.answer(), Json({{"type", "error"}, {"message", "request line exceeds size limit"}}));
    EXPECT_EQ(s.answer()["id"], 2);
    EXPECT_EQ(s.finish(), 0);
}

// The server over the cpu engines' model folder.
class ErasehostModels : public ErasehostPipes {
protected:
    // The temporary directory belongs to the base class and therefore exists already when the
    // model folder is written into it. A test may then alter the folder before it starts a server.
    ErasehostModels() { tsy::erase_cpu::write_model_folder(models()); }
    fs::path models() const { return tmp.path() / "models"; }
    // The full command line, with the optional Pass 2 and optical-flow weights included, so that
    // both passes can run.
    std::vector<std::string> args() const {
        namespace ec = tsy::erase_cpu;
        return {"--void-root", (models() / std::string(ec::REPOSITORY_REL)).string(),
                "--model-path", (models() / std::string(ec::BACKBONE_REL)).string(),
                "--transformer-path", (models() / std::string(ec::PASS1_REL)).string(),
                "--transformer-path-pass2", (models() / std::string(ec::PASS2_REL)).string(),
                "--raft-weights", (models() / std::string(ec::RAFT_REL)).string(),
                "--server"};
    }
};

TEST_F(ErasehostModels, LoadModelLoadsOnceThenSwapsThePass) {
    Server s(tmp.path(), args());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    // The first request builds the pipeline, the second finds it in place, and the third asks for
    // the other pass.
    s.send("{\"id\": 1, \"command\": \"load_model\", \"params\": {\"seed\": 3}}\n"
           "{\"id\": 2, \"command\": \"load_model\"}\n"
           "{\"id\": 3, \"command\": \"load_model\", \"params\": {\"pass\": \"pass2\"}}\n"
           "{\"id\": 4, \"command\": \"ping\"}\n");
    // The three answers are alike except for the identifier, so they cannot tell a build from a
    // swap. The log has to show that.
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(s.answer(), Json({{"id", id}, {"type", "response"}, {"success", true}, {"data", {{"status", "loaded"}}}}));
    EXPECT_EQ(s.answer()["data"]["model_loaded"], true);
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.out->rest(), "");
    const std::string err = s.err->rest();
    std::size_t loads = 0;
    // Starting again one character past each match counts all the occurrences: one build for three
    // requests.
    for (auto at = err.find("[void_cli] Pipeline loaded in "); at != std::string::npos;
         at = err.find("[void_cli] Pipeline loaded in ", at + 1))
        ++loads;
    EXPECT_EQ(loads, 1u) << err;
    // The change of pass replaced the transformer inside the resident pipeline and did not build a
    // second one.
    EXPECT_NE(err.find("[void_cli] transformer swapped to void_pass2.safetensors in "), std::string::npos) << err;
    EXPECT_EQ(err.find("Reloading pipeline"), std::string::npos) << err;
}

TEST_F(ErasehostModels, ABuildThatFailedPastTheLoaderLeavesAPipelineResident) {
    // The module is removed before the server starts. It is needed late in the build, after the
    // pipeline object has come into being.
    fs::remove(models() / std::string(tsy::erase_cpu::REPOSITORY_REL) / "videox_fun" / "utils" /
               "fp8_optimization.module");
    Server s(tmp.path(), args());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": 1, \"command\": \"load_model\"}\n{\"id\": 2, \"command\": \"ping\"}\n");
    Json failed = s.answer();
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["data"], Json({{"error", "No module named 'videox_fun.utils.fp8_optimization'"}}));
    // The load was answered as failed, yet the ping reports a model. A caller must not conclude
    // from a failed load that nothing is held in memory.
    EXPECT_EQ(s.answer()["data"]["model_loaded"], true);
    EXPECT_EQ(s.finish(), 0);
}

// "predict" over the pipes on a small synthetic clip.
class ErasehostPredict : public ErasehostModels {
protected:
    // Makes a six-frame clip of 48 by 32 pixels and writes its plate and its mask as movies in a
    // shot folder. The server's temporary folder is created too, since it has to exist before
    // TMPDIR points at it.
    ErasehostPredict() {
        clip = tsy::bench::make_removal_clip({.width = 48, .height = 32, .frames = 6});
        fs::create_directories(tmp.path() / "shot010");
        fs::create_directories(staging_tmp());
        torch::Tensor video = torch::empty({6, 32, 48, 3});
        torch::Tensor mask = torch::empty({6, 32, 48});
        for (int t = 0; t < 6; ++t) {
            // Copies a whole frame at once, which relies on the frame being 32 by 48 with three
            // floats per pixel and no gaps between rows.
            std::memcpy(video[t].data_ptr<float>(), clip.frames[t].ptr<float>(0), 32 * 48 * 3 * sizeof(float));
            cv::Mat m;
            // Mask levels from 0 to 255 become 0 to 1, the range of the plate's floats. In these
            // masks 0 marks the object to remove.
            clip.quads[t].convertTo(m, CV_32F, 1.0 / 255.0);
            std::memcpy(mask[t].data_ptr<float>(), m.ptr<float>(0), 32 * 48 * sizeof(float));
        }
        // The writer takes batch, channels, frames, height, width: 6x32x48x3 is permuted to
        // 3x6x32x48 and then gets a leading 1. The mask has no channel axis, so it gets two
        // leading ones instead.
        tsy::erase_cpu::own_save_videos_grid(video.permute({3, 0, 1, 2}).unsqueeze(0), plate().string(), 12);
        tsy::erase_cpu::own_save_videos_grid(mask.unsqueeze(0).unsqueeze(0), quad().string(), 12);
    }
    fs::path plate() const { return tmp.path() / "shot010" / "plate.mp4"; }
    fs::path quad() const { return tmp.path() / "shot010" / "quad.mp4"; }
    // Handed to the server as TMPDIR, so leftover staging folders can be counted here without
    // meeting those of other programs.
    fs::path staging_tmp() const { return tmp.path() / "systmp"; }
    // The working directory is the temporary one, so a relative output folder such as "out" lands
    // inside it. The ready event is consumed here, and the next line read belongs to the first
    // request.
    std::unique_ptr<Server> start() {
        auto s = std::make_unique<Server>(tmp.path(), args(), sp::Environ{{"TMPDIR", staging_tmp().string()}},
                                          tmp.path());
        EXPECT_EQ(s->answer()["type"], "server_ready");
        return s;
    }
    // The request line; `extra` keys are added to the parameters.
    std::string predict(int id, Json extra = Json::object()) const {
        // The sample size is height by width, 32x48 for a clip 48 wide. The prompt has an accented
        // letter so that text beyond ASCII crosses the pipe as well.
        Json params = {{"video_path", plate().string()}, {"mask_path", quad().string()}, {"prompt", "caf\u00e9 street"},
                       {"output_dir", "out"}, {"num_inference_steps", 2}, {"sample_size", "32x48"}, {"fps", 12}};
        // Assignment replaces a default of the same name, so a test can override any parameter as
        // well as add new ones.
        for (auto& [k, v] : extra.items()) params[k] = v;
        return tsy::json::dumps(Json{{"id", id}, {"command", "predict"}, {"params", params}}) + "\n";
    }
    // The events up to and including the response of one request.
    std::vector<Json> events_until_response(Server& s) {
        std::vector<Json> out;
        // The bound keeps a server that goes on sending events without a response from holding the
        // test forever. The last element is the response in a good run, or the no-line text if the
        // server fell silent.
        for (int i = 0; i < 20 + 2 * tsy::erasehost::detail::WORK_EVENTS_PER_PASS; ++i) {
            out.push_back(s.answer(120s));
            if (out.back().is_object() && out.back().value("type", "") == "response") break;
            if (!out.back().is_object()) break;
        }
        return out;
    }
    // Matches the Pass 1 folder prefix alone; Pass 2 stages under another prefix and has its own
    // helper.
    std::vector<std::string> staging_left() const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(staging_tmp()))
            if (e.path().filename().string().rfind("tessaly_void_cli_", 0) == 0) left.push_back(e.path().string());
        return left;
    }
    // The server reports resolved paths, and the temporary directory may lie behind a link. Only
    // that part is resolved, because canonical() needs an existing path and "out" may not be there
    // yet.
    fs::path out_dir() const { return fs::canonical(tmp.path()) / "out"; }

    // Kept after the movies are written, so results can be measured against the input frames, the
    // object-free frames and the masks.
    tsy::bench::RemovalClip clip;
};

TEST_F(ErasehostPredict, RemovesTheObjectThenReportsOnlyThisRunsMovies) {
    auto s = start();
    s->send(predict(1));
    std::vector<Json> ev = events_until_response(*s);
    // No video name is given, so the movie takes the name of the shot folder that holds the plate,
    // followed by a counter that starts at 0001.
    const std::string movie1 = (out_dir() / "shot010-fg=-1-0001.mp4").string();
    const std::vector<Json> expected_head = {
        Json{{"id", 1}, {"type", "stage"}, {"message", "Loading pipeline (transformer + VAE)"}},
        Json{{"id", 1}, {"type", "stage"}, {"message", "Staging inputs"}},
        Json{{"id", 1}, {"type", "progress"}, {"current", 0}, {"total", 2}, {"message", "Starting predict: shot010"}},
        Json{{"id", 1}, {"type", "stage"}, {"message", "Encoding latent (VAE)"}},
        Json{{"id", 1}, {"type", "stage"}, {"message", "Saving output"}},
    };
    // The fill's work events come between the stage that opens the run and the one that
    // closes it; the other events are as they were.
    std::vector<Json> others;
    // Positions are recorded in the full list of events, so the placing of the work events can be
    // checked as well as their number.
    std::vector<std::size_t> work_at;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].is_object() && ev[i].value("type", "") == "work") work_at.push_back(i);
        else others.push_back(ev[i]);
    }
    // Five fixed events and the response make six.
    ASSERT_EQ(others.size(), 6u) << tsy::json::dumps(ev) << s->err->rest();
    for (std::size_t i = 0; i < expected_head.size(); ++i) EXPECT_EQ(others[i], expected_head[i]) << i;
    ASSERT_FALSE(work_at.empty());
    // Loading, staging, starting and encoding take positions 0 to 3. The save stage and the
    // response are the last two, so the final work event is third from the end. A count of size
    // minus 6 then leaves no other event in between.
    EXPECT_EQ(work_at.front(), 4u);
    EXPECT_EQ(work_at.back(), ev.size() - 3);
    EXPECT_EQ(work_at.size(), ev.size() - 6);
    // The last report has to reach its total, or a progress bar would stop short of full.
    EXPECT_EQ(ev[work_at.back()]["current"], ev[work_at.back()]["total"]);
    const Json& r = ev.back();
    EXPECT_EQ(r["success"], true) << r;
    EXPECT_EQ(tsy::json::dumps(Json(r["data"].items().begin().key())), "\"video_name\"");
    EXPECT_EQ(r["data"]["video_name"], "shot010");
    EXPECT_EQ(r["data"]["outputs"], Json::array({movie1}));
    const double elapsed = r["data"]["elapsed_sec"].get<double>();
    // The time is given in hundredths of a second: rounding it again must change nothing.
    EXPECT_EQ(std::round(elapsed * 100) / 100, elapsed);
    EXPECT_TRUE(fs::is_regular_file(movie1));
    EXPECT_TRUE(staging_left().empty());

    // Nothing new with skip_if_exists: the earlier movie stands for this run.
    s->send(predict(2, {{"skip_if_exists", true}}));
    ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array({movie1})) << ev.back();
    // Without it the run writes a second movie, and only that one is reported.
    s->send(predict(3, {{"video_name", "shot010"}}));
    ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array({(out_dir() / "shot010-fg=-1-0002.mp4").string()}))
        << ev.back();
    EXPECT_EQ(s->finish(), 0);
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(ErasehostPredict, RawDeliveryWritesExrFramesAndNoMovie) {
    auto s = start();
    const fs::path dump = tmp.path() / "deliver";
    // Frames are numbered from delivery_first, so six frames from 1001 end at 1006, padded to six
    // digits in the file names.
    const Json delivery = {{"dump_raw_levels", true}, {"raw_dump_dir", dump.string()}, {"delivery_stem", "shot"},
                           {"delivery_first", 1001}, {"delivery_count", 6}, {"video_name", "d"}};
    s->send(predict(1, delivery));
    std::vector<Json> ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["success"], true) << ev.back();
    // No movie of this run, and none of an earlier one to report.
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dump)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shot_001001.exr", "shot_001002.exr", "shot_001003.exr",
                                               "shot_001004.exr", "shot_001005.exr", "shot_001006.exr"}));
    // The unchanged flag keeps the float values and the channel count. Frame 1003 is the third,
    // index 2 in the clip.
    const cv::Mat f = cv::imread((dump / "shot_001003.exr").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(f.type(), CV_32FC3);
    ASSERT_EQ(f.size(), cv::Size(48, 32));
    // The object is gone: inside its mask the frame is far nearer the clean plate than the
    // input was.
    cv::Mat rgb;
    // OpenCV loads the channels as BGR, while the clip's frames are RGB.
    cv::cvtColor(f, rgb, cv::COLOR_BGR2RGB);
    // The comparison yields a mask that is set where the quad is 0, that is, on the object.
    const cv::Mat hole = clip.quads[2] == 0;
    const double left = cv::norm(rgb, clip.clean[2], cv::NORM_L1, hole);
    const double before = cv::norm(clip.frames[2], clip.clean[2], cv::NORM_L1, hole);
    // The bound is relative: the summed difference has to drop below half of what the object
    // caused in the input.
    EXPECT_LT(left, 0.5 * before) << left << " vs " << before;

    // A run whose delivery fails leaves the writers restored for the next request.
    Json too_many = delivery;
    // Fifty frames are promised and the clip has six, so the delivery is refused after the model
    // has run.
    too_many["delivery_count"] = 50;
    s->send(predict(2, too_many));
    ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["data"], Json({{"error", "model returned 6 frame(s) for a 50-frame run"}}));
    // An ordinary run under the same name follows. It writes a movie numbered 0001, which shows
    // both that the movie writer is back and that the two delivery runs left no movie behind.
    s->send(predict(3, {{"video_name", "d"}}));
    ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array({(out_dir() / "d-fg=-1-0001.mp4").string()}));
    EXPECT_EQ(s->finish(), 0);
    const std::string err = s->err->rest();
    EXPECT_NE(err.find("[void_cli] delivery hooks installed (Pass 1): " + dump.string()), std::string::npos) << err;
    EXPECT_NE(err.find("[void_cli] delivery: 6 frame(s) shot_001001.. HxW=32x48 -> "), std::string::npos) << err;
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(ErasehostPredict, RefusalsLeaveNoStagingAndNoOutputFolder) {
    auto s = start();
    // The server resolves a relative path against its working directory and reports the absolute
    // form, so the expected text is built from the resolved temporary directory.
    const std::string abs_missing = (fs::canonical(tmp.path()) / "none.mp4").string();
    struct Case {
        Json extra;
        std::string error;
    };
    // In the first case both inputs are absent and the video is the one named. The two delivery
    // cases differ in the stem: absent, it is reported as a lacking key, and "../up" is refused
    // because it would climb out of the folder.
    const std::vector<Case> cases = {
        {{{"video_path", "none.mp4"}, {"mask_path", "none2.mp4"}, {"output_dir", "o1"}},
         "video_path not found: " + abs_missing},
        {{{"mask_path", "none.mp4"}, {"output_dir", "o2"}}, "mask_path not found: " + abs_missing},
        {{{"dump_raw_levels", 1}, {"raw_dump_dir", "dd"}, {"delivery_first", 1}, {"delivery_count", 0}},
         "'delivery_stem'"},
        {{{"dump_raw_levels", 1}, {"raw_dump_dir", "dd"}, {"delivery_stem", "../up"}, {"delivery_first", 1},
          {"delivery_count", 0}},
         "delivery_stem '../up' is not a plain file-name stem: frames would be written outside the delivery folder"},
    };
    int id = 0;
    for (const Case& c : cases) {
        s->send(predict(++id, c.extra));
        const std::vector<Json> ev = events_until_response(*s);
        EXPECT_EQ(ev.back()["success"], false) << c.error;
        EXPECT_EQ(ev.back()["data"], Json({{"error", c.error}}));
        // Staging is checked after each request, so a leftover is pinned to the case that caused
        // it.
        EXPECT_TRUE(staging_left().empty()) << c.error;
    }
    // The requests were refused before any output folder was made. The last path checked is where
    // "dd/../up" would have put its first frame.
    EXPECT_FALSE(fs::exists(tmp.path() / "o1"));
    EXPECT_FALSE(fs::exists(tmp.path() / "o2"));
    EXPECT_FALSE(fs::exists(tmp.path() / "dd"));
    EXPECT_FALSE(fs::exists(tmp.path() / "up_000001.exr"));
    EXPECT_EQ(s->finish(), 0);
}

// Through the real server, with the input folder handed with its identity as the job hands
// it: a movie or the folder swapped after the job's check, once or over and over while the
// server runs, gives the run no frame from elsewhere. A refusal names the file or the folder;
// a run that goes ahead reads the project's own six-frame plate, never the three-frame movie
// of the same name outside.
TEST_F(ErasehostPredict, AnInputSwappedAfterTheJobsCheckGivesNoFrameFromElsewhere) {
    // The first three changes are made once, before the request. The last two go on in the
    // background while the server works.
    enum class Act { plate_linked, plate_fifo, folder_linked, plate_swapping, folder_swapping };
    const struct {
        const char* name;
        Act act;
    } cases[] = {
        {"the plate for a link to an outside movie", Act::plate_linked},
        {"a FIFO at the plate", Act::plate_fifo},
        {"the shot folder for a link to an outside folder", Act::folder_linked},
        {"the plate swapped with a link over and over", Act::plate_swapping},
        {"the shot folder swapped with a link over and over", Act::folder_swapping},
    };
    const fs::path shot = tmp.path() / "shot010", outside = tmp.path() / "elsewhere";
    fs::create_directories(outside);
    // Three frames against the project's six: the length of the output movie tells which plate was
    // read.
    const tsy::bench::RemovalClip other = tsy::bench::make_removal_clip({.width = 48, .height = 32, .frames = 3});
    torch::Tensor video = torch::empty({3, 32, 48, 3});
    for (int t = 0; t < 3; ++t)
        std::memcpy(video[t].data_ptr<float>(), other.frames[t].ptr<float>(0), 32 * 48 * 3 * sizeof(float));
    tsy::erase_cpu::own_save_videos_grid(video.permute({3, 0, 1, 2}).unsqueeze(0), (outside / "plate.mp4").string(), 12);
    // The outside folder gets a mask too, so a run led there would find both inputs and would not
    // fail merely for want of a file.
    fs::copy_file(quad(), outside / "quad.mp4");
    auto s = start();
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The job's check: the folder's identity taken while it is the project's own.
        Json handed = Json::object();
        // This has to come before the swap. Taken afterwards, the identity would be that of the
        // outside folder, and the check would have nothing to catch.
        tsy::write_folders::add(handed, {shot});
        // Declared outside the switch so that the swapping lasts through the runs below.
        std::optional<erasehost_test::Swapping> swapping;
        switch (c.act) {
            case Act::plate_linked:
                // The real plate is moved aside and not deleted, because it is put back after the
                // case.
                fs::rename(plate(), plate().string() + ".aside");
                fs::create_symlink(outside / "plate.mp4", plate());
                break;
            case Act::plate_fifo:
                fs::rename(plate(), plate().string() + ".aside");
                // Opening a FIFO for reading normally blocks until a writer appears, and none does
                // here, so getting an answer at all is part of the test.
                ASSERT_EQ(::mkfifo(plate().c_str(), 0600), 0);
                break;
            case Act::folder_linked: erasehost_test::swap_folder_for_link(shot, outside); break;
            case Act::plate_swapping:
                // The link waits under the second name, and the two names are then exchanged over
                // and over.
                fs::create_symlink(outside / "plate.mp4", plate().string() + ".aside");
                swapping.emplace(plate(), plate().string() + ".aside");
                break;
            case Act::folder_swapping:
                fs::create_directory_symlink(outside, shot.string() + ".aside");
                swapping.emplace(shot, shot.string() + ".aside");
                break;
        }
        // Where a swap falls within a run is a matter of chance, so the swapping cases get three
        // tries.
        const int runs = swapping ? 3 : 1;
        for (int n = 0; n < runs; ++n) {
            // Each run has its own output folder, so the movies of one run cannot be taken for
            // those of another.
            const std::string out = "swap" + std::to_string(++id);
            s->send(predict(id, {{"output_dir", out}, {"write_folders", handed["write_folders"]}}));
            const std::vector<Json> ev = events_until_response(*s);
            ASSERT_TRUE(ev.back().is_object()) << tsy::json::dumps(ev);
            const Json& answer = ev.back();
            if (answer["success"] == true) {
                // Success is acceptable only while names are being swapped, when the real plate
                // may be in place at the moment of reading. A change that stays must be refused.
                EXPECT_TRUE(swapping.has_value()) << "the run went ahead: " << answer.dump();
                for (const Json& movie : answer["data"]["outputs"])
                    EXPECT_EQ(tsy::erase_cpu::mp4_video_frames(movie.get<std::string>()), 6)
                        << "a frame from elsewhere: " << movie;
            } else {
                const std::string error = answer["data"].value("error", "");
                // The closing bracket tells a message about the folder itself from one about some
                // other path inside it.
                EXPECT_TRUE(error.find(plate().string()) != std::string::npos ||
                            error.find(shot.string() + "]") != std::string::npos)
                    << error;
            }
        }
        // The swapping has to stop before the files are put back, or it would exchange the names
        // during the repair.
        swapping.reset();
        // The project put back for the next case.
        if (c.act == Act::plate_linked || c.act == Act::plate_fifo) {
            fs::remove(plate());
            fs::rename(plate().string() + ".aside", plate());
        } else if (c.act == Act::folder_linked) {
            fs::remove(shot);
            fs::rename(shot.string() + ".aside", shot);
        } else {
            // The link is expected under the second name once the swapping has ended. The += adds
            // to the file name itself and does not start a new path component.
            fs::remove(fs::path(c.act == Act::plate_swapping ? plate().string() : shot.string()) += ".aside");
        }
        // symlink_status does not follow links, so a link left at the plate's name fails here
        // instead of spoiling the next case.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(plate())));
    }
    EXPECT_EQ(s->finish(), 0);
}

// A server stopped by SIGTERM mid-request takes its staged copies with it and still ends
// by that signal; the staging a killed server left is swept by the next server to start,
// while a folder a live server holds stays.
TEST_F(ErasehostPredict, AStoppedServerLeavesNoStagingAndAKilledOnesIsSwept) {
    // Stands for the staging of a server that was killed: the right prefix, a copied movie inside,
    // and nobody holding a lock on it.
    const fs::path dead = staging_tmp() / "tessaly_void_cli_dead01";
    fs::create_directories(dead / "shot010");
    tsy::testing::write_file(dead / "shot010" / "input_video.mp4", "a copy of a movie");
    const fs::path held = staging_tmp() / "tessaly_void_pass2_held01";
    fs::create_directories(held);
    // The test plays the live server. The lock lasts as long as this descriptor is open, so it is
    // closed only after the final checks.
    const int hold = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(hold, 0);
    ASSERT_EQ(::flock(hold, LOCK_EX), 0);
    // Taken after both folders are made, so each is at least eleven seconds old once the sleep
    // below is over.
    const auto made = std::chrono::steady_clock::now();

    auto s = start();
    // Two hundred steps keep the run going long enough for the signal to arrive before it
    // finishes.
    s->send(predict(1, {{"num_inference_steps", 200}}));
    bool staging = false;
    // Waits for the staging event, so the server has begun its staging when the signal is sent.
    // The number of events looked at is bounded, and silence ends the loop.
    for (int i = 0; i < 20 && !staging; ++i) {
        const Json event = s->answer(120s);
        if (!event.is_object()) break;
        staging = event.value("message", "") == "Staging inputs";
    }
    ASSERT_TRUE(staging);
    s->child.send_signal(SIGTERM);
    // A negative value means death by that signal: the server removed its files and still did not
    // turn the signal into an ordinary exit.
    EXPECT_EQ(s->child.wait(20000ms), -SIGTERM);
    // The server's own folder is gone. The dead one is still there because it was too young for
    // the sweep when this server started.
    EXPECT_EQ(staging_left(), std::vector<std::string>{dead.string()});

    // Old enough for a sweep to take it for a dead server's.
    std::this_thread::sleep_until(made + 11s);
    // A second server is started, now that both folders are old enough. Age alone must not condemn
    // the held one.
    auto next = start();
    next->send("{\"id\": 1, \"command\": \"ping\"}\n");
    // The answered ping shows that the server came through its start before the folders are
    // examined.
    EXPECT_EQ(next->answer()["success"], true);
    EXPECT_EQ(next->finish(), 0);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::is_directory(held));
    ::close(hold);
}

// Damaged or hostile model files: each is refused in a bounded time, naming the file, and
// the server goes on serving; nothing waits on a FIFO, reads a device without end, or sizes
// a buffer from a value the file made up.
TEST_F(ErasehostPredict, DamagedModelFilesAreRefusedNamingTheFileAndTheServerStaysUp) {
    namespace ec = tsy::erase_cpu;
    const fs::path base = models() / std::string(ec::BACKBONE_REL);
    const fs::path encoder_config = base / std::string(ec::TEXT_ENCODER_SUBFOLDER) / "config.json";
    const fs::path encoder_weights = base / std::string(ec::TEXT_ENCODER_SUBFOLDER) / std::string(ec::TEXT_ENCODER_WEIGHTS);
    const fs::path transformer_config = base / std::string(ec::TRANSFORMER_SUBFOLDER) / "config.json";
    const fs::path vae_config = base / std::string(ec::VAE_SUBFOLDER) / "config.json";
    const fs::path pass1 = models() / std::string(ec::PASS1_REL);
    // The file is removed first because mkfifo fails on an existing name. The assertion leaves
    // just the lambda, not the test.
    auto fifo = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    };
    // Changes one key and keeps the rest of the document, so the refusal can be traced to that
    // key.
    auto edit_json = [](const fs::path& p, const char* key, Json value) {
        Json doc = tsy::json::loads(tsy::atomic_io::read_bytes(p));
        doc[key] = std::move(value);
        tsy::atomic_io::write_bytes(p, tsy::json::dumps(doc));
    };
    // `file` is the path the error has to name and `says` the reason it has to give. The damage is
    // a function because it must run after the folder has been written afresh for its case.
    struct Case {
        const char* name;
        fs::path file;
        std::function<void()> damage;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"an embedding table without rows", encoder_weights,
         [&] { ec::safetensors::save_file({{"shared.weight", {"F32", {0, ec::TEXT_D_MODEL}, ""}}}, encoder_weights); },
         "has no rows"},
        {"a FIFO for the text encoder's config", encoder_config, [&] { fifo(encoder_config); }, "is a FIFO"},
        {"a FIFO for the transformer's config", transformer_config, [&] { fifo(transformer_config); }, "is a FIFO"},
        {"a FIFO for the VAE's config", vae_config, [&] { fifo(vae_config); }, "is a FIFO"},
        {"a FIFO for the text encoder's weights", encoder_weights, [&] { fifo(encoder_weights); }, "is a FIFO"},
        {"a FIFO for the pass weights", pass1, [&] { fifo(pass1); }, "is a FIFO"},
        {"the transformer's config linked to /dev/zero", transformer_config,
         [&] {
             // A link cannot be created over an existing file, so the config is removed first.
             fs::remove(transformer_config);
             fs::create_symlink("/dev/zero", transformer_config);
         },
         "is a device"},
        {"a billion stabilisation taps", transformer_config,
         [&] { edit_json(transformer_config, "stabilise_taps", 1000000000); }, "\"stabilise_taps\""},
        {"an empty text encoder config", encoder_config, [&] { tsy::atomic_io::write_bytes(encoder_config, ""); },
         "is empty"},
        {"an empty transformer config", transformer_config,
         [&] { tsy::atomic_io::write_bytes(transformer_config, ""); }, "is empty"},
        {"an empty VAE config", vae_config, [&] { tsy::atomic_io::write_bytes(vae_config, ""); }, "is empty"},
        {"a d_model written as text", encoder_config, [&] { edit_json(encoder_config, "d_model", "16"); },
         "\"d_model\""},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case, so one kind of damage is present at a time.
        fs::remove_all(models());
        ec::write_model_folder(models());
        c.damage();
        // Started after the damage, so the server meets the bad file on its first load, which the
        // predict request brings about.
        auto s = start();
        s->send(predict(++id, {{"output_dir", "damaged"}}));
        const std::vector<Json> ev = events_until_response(*s);
        ASSERT_TRUE(ev.back().is_object()) << "no answer";
        EXPECT_EQ(ev.back()["success"], false);
        const std::string error = ev.back()["data"].value("error", "");
        // Both parts are required: which file is at fault, by its full path, and what is wrong
        // with it.
        EXPECT_NE(error.find(c.file.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The same process answers again and then exits with 0, so the refusal did not bring it
        // down.
        s->send("{\"id\": \"p\", \"command\": \"ping\"}\n");
        EXPECT_EQ(s->answer()["success"], true);
        EXPECT_EQ(s->finish(), 0);
    }
}

// "predict_pass2" over the pipes, on the raw delivery of a Pass 1 run.
class ErasehostPass2 : public ErasehostPredict {
protected:
    // A Pass 1 run delivering EXR frames into `delivery()`; its server is kept for Pass 2.
    std::unique_ptr<Server> start_after_pass1(sp::Environ extra = {}) {
        // Set after the caller's variables, so the staging folder is fixed whatever a test passes
        // in.
        extra["TMPDIR"] = staging_tmp().string();
        auto s = std::make_unique<Server>(tmp.path(), args(), extra, tmp.path());
        EXPECT_EQ(s->answer()["type"], "server_ready");
        // Uses identifier 1, so the Pass 2 requests of the tests start at 2.
        s->send(predict(1, {{"dump_raw_levels", true}, {"raw_dump_dir", delivery().string()}, {"delivery_stem", "shot"},
                            {"delivery_first", 1001}, {"delivery_count", 6}, {"video_name", "shot"}}));
        const std::vector<Json> ev = events_until_response(*s);
        EXPECT_EQ(ev.back()["success"], true) << ev.back();
        return s;
    }
    fs::path delivery() const { return tmp.path() / "deliver"; }
    // Lies under the temporary directory because the Server class sets XDG_DATA_HOME to it.
    fs::path cache_root() const { return tmp.path() / "Tessaly" / "cache" / "void_warped_noise"; }
    std::string pass2(int id, Json extra = Json::object()) const {
        // The Pass 1 input is a folder of frames by default. A test can pass a movie file under
        // the same key instead.
        Json params = {{"pass1_video_path", delivery().string()}, {"mask_path", quad().string()},
                       {"prompt", "street"}, {"output_dir", "out2"}, {"num_inference_steps", 3},
                       {"sample_size", "32x48"}, {"fps", 12}};
        for (auto& [k, v] : extra.items()) params[k] = v;
        return tsy::json::dumps(Json{{"id", id}, {"command", "predict_pass2"}, {"params", params}}) + "\n";
    }
    std::vector<Json> until_response(Server& s) {
        std::vector<Json> out;
        // The bound is wider than for Pass 1, as flow and denoising steps add events of their own.
        for (int i = 0; i < 100 + 2 * tsy::erasehost::detail::WORK_EVENTS_PER_PASS; ++i) {
            out.push_back(s.answer(120s));
            if (!out.back().is_object() || out.back().value("type", "") == "response") break;
        }
        return out;
    }
    static std::vector<std::string> messages(const std::vector<Json>& ev) {
        std::vector<std::string> out;
        for (const Json& e : ev)
            if (e.is_object() && e.contains("message")) out.push_back(e["message"].get<std::string>());
        return out;
    }
    // rfind with position 0 can match just at the start of the text, which makes it a prefix test.
    static std::size_t count_prefix(const std::vector<std::string>& texts, const std::string& prefix) {
        return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(),
                                                      [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> pass2_staging_left() const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(staging_tmp()))
            if (e.path().filename().string().rfind("tessaly_void_pass2_", 0) == 0) left.push_back(e.path().string());
        return left;
    }
    std::size_t cache_entries() const {
        std::size_t n = 0;
        std::error_code ec;
        // The error code keeps an absent cache folder from throwing; it then counts as zero
        // entries.
        for (fs::directory_iterator it(cache_root(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
    fs::path out2() const { return fs::canonical(tmp.path()) / "out2"; }
};

TEST_F(ErasehostPass2, RefinesTheDeliveryFolderThenFindsTheMovieNoiseCached) {
    auto s = start_after_pass1();
    s->send(pass2(2));
    std::vector<Json> ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back() << s->err->rest();
    const std::vector<std::string> texts = messages(ev);
    // The six frames padded to nine: eight frame pairs of flow, then three steps.
    const std::vector<std::string> head = {"Loading Pass 2 pipeline (transformer + VAE)", "Staging inputs",
                                           "Noise warp: loading Pass 1 frames", "Noise warp: running optical-flow RAFT",
                                           "Noise warp: RAFT flow 1/8"};
    ASSERT_GE(texts.size(), head.size());
    // Only the first flow message belongs to the expected head; the count below covers all eight.
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5), head);
    EXPECT_EQ(count_prefix(texts, "Noise warp: RAFT flow "), 8u);
    const std::vector<std::string> tail = {"Starting Pass 2 predict: out2", "Encoding latent (VAE)", "denoise 1/3",
                                           "denoise 2/3", "denoise 3/3", "Saving output"};
    // The last six messages are compared from the end, since the number of flow messages lies in
    // between.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 6, texts.end()), tail);
    std::vector<Json> steps;
    for (const Json& e : ev)
        if (e.is_object() && e.value("type", "") == "progress" && e.value("message", "").rfind("denoise ", 0) == 0)
            steps.push_back(e);
    ASSERT_EQ(steps.size(), 3u);
    // Steps are counted from 1, so the second of three reads 2 of 3 in both the numbers and the
    // text.
    EXPECT_EQ(steps[1], Json({{"id", 2}, {"type", "progress"}, {"current", 2}, {"total", 3},
                              {"message", "denoise 2/3"}}));
    // Between the steps, the fill's work.
    EXPECT_GT(std::count_if(ev.begin(), ev.end(), [](const Json& e) { return e.value("type", "") == "work"; }), 3);
    const Json& data = ev.back()["data"];
    const std::string movie = (out2() / "out2-fg=-1_pass2-0001.mp4").string();
    // Compares the serialised text, so the path has to come out letter for letter as well as be
    // equal.
    EXPECT_EQ(tsy::json::dumps(data["outputs"]), tsy::json::dumps(Json::array({movie})));
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    // The order of the keys is checked too, with "pass" after the members that Pass 1 also
    // reports.
    EXPECT_EQ(keys, (std::vector<std::string>{"video_name", "elapsed_sec", "outputs", "pass"}));
    EXPECT_EQ(data["pass"], "pass2");
    EXPECT_TRUE(fs::is_regular_file(movie));
    EXPECT_TRUE(fs::is_regular_file(out2() / "_pass1_for_warp.mov"));
    EXPECT_EQ(cache_entries(), 1u);

    // The stitched movie as a movie file: the same file, unchanged, was warped just now.
    const fs::path kept = tmp.path() / "pass1.mov";
    // The copy keeps its content and its modification time across the next two runs, while the
    // stitched movie in the output folder is written again whenever the frame folder is the input.
    fs::copy_file(out2() / "_pass1_for_warp.mov", kept);
    // This run fills the cache for the copied file; the next one, with the same file and settings,
    // should find it.
    s->send(pass2(3, {{"pass1_video_path", kept.string()}, {"video_name", "k"}}));
    ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back();
    s->send(pass2(4, {{"pass1_video_path", kept.string()}, {"video_name", "k"}}));
    ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back();
    // No warp message of any kind appears, so even the loading of frames was skipped.
    EXPECT_EQ(count_prefix(messages(ev), "Noise warp:"), 0u);
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array({(out2() / "k-fg=-1_pass2-0002.mp4").string()}));
    // The folder again: stitched anew, so a new movie time and a new warp.
    s->send(pass2(5));
    ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back();
    EXPECT_EQ(count_prefix(messages(ev), "Noise warp: RAFT flow "), 8u);
    // One entry from the first folder run, one from the copied movie and one from the second
    // folder run. The repeated run added none.
    EXPECT_EQ(cache_entries(), 3u);
    EXPECT_EQ(s->finish(), 0);
    const std::string err = s->err->rest();
    std::size_t cached = 0;
    for (auto at = err.find("[void_cli] warped noise cached at "); at != std::string::npos;
         at = err.find("[void_cli] warped noise cached at ", at + 1))
        ++cached;
    // Of the four Pass 2 runs just the repeated one took its noise from the cache.
    EXPECT_EQ(cached, 1u) << err;
    // The last two sizes, 4 and 6, are 32x48 divided by eight, and the nine padded frames come out
    // as three steps in time.
    EXPECT_NE(err.find("[void_cli] warped_noise: (1, 3, 16, 4, 6) torch.bfloat16 for 9 frame(s)"), std::string::npos)
        << err;
    EXPECT_TRUE(pass2_staging_left().empty());
}

// The delivered frames of a raw delivery, RGB floats in frame order.
std::vector<cv::Mat> delivered(const fs::path& dir, const std::string& stem, int first, int count) {
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) {
        // The number is padded to six digits, as the delivery writes it: first 1001 and index 2
        // give shot_001003.exr.
        const fs::path f = dir / fmt::format("{}_{:06d}.exr", stem, first + i);
        const cv::Mat bgr = cv::imread(f.string(), cv::IMREAD_UNCHANGED);
        EXPECT_FALSE(bgr.empty()) << f;
        cv::Mat rgb;
        // An unreadable frame leaves an empty image in its place, so the remaining frames keep
        // their index. The conversion is skipped for it because OpenCV throws on empty input.
        if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        out.push_back(rgb);
    }
    return out;
}

// Outside the region the engine may change (the grown hole and its blend margin), the
// refined frames are Pass 1's frames to the bit: the codec the movie went through for the
// engine leaves no trace there.
TEST_F(ErasehostPass2, OutsideTheHoleThePass2FramesAreThePass1FramesExactly) {
    auto s = start_after_pass1();
    const fs::path dump2 = tmp.path() / "deliver2";
    // Same first number and count as the Pass 1 delivery, so frames pair up by index.
    s->send(pass2(2, {{"dump_raw_levels", true}, {"raw_dump_dir", dump2.string()}, {"delivery_stem", "p2"},
                      {"delivery_first", 1001}, {"delivery_count", 6}}));
    const std::vector<Json> ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back() << s->err->rest();
    const std::vector<cv::Mat> one = delivered(delivery(), "shot", 1001, 6);
    const std::vector<cv::Mat> two = delivered(dump2, "p2", 1001, 6);
    int outside_px = 0;
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        ASSERT_FALSE(one[t].empty());
        ASSERT_FALSE(two[t].empty());
        // The hole is grown before the comparison, since pixels in the grown part may change
        // legitimately.
        const cv::Mat hole = tsy::void_mask_utils::hole_from_quad(tsy::erase_cpu::grow_quad_hole(clip.quads[t], 11));
        const cv::Mat outside = tsy::erase_cpu::blend_region(hole, tsy::erase_cpu::BLEND_MARGIN_PX) == 0;
        // The outside pixels are added up so that the check after the loop can rule out an empty
        // region, for which the comparison would pass without looking at anything.
        outside_px += cv::countNonZero(outside);
        cv::Mat diff;
        cv::absdiff(one[t], two[t], diff);
        double worst = 0.0;
        // minMaxLoc needs a single channel. The difference is laid out as one row of 32 * 48 * 3 =
        // 4608 values, and the mask is tripled and laid out the same way, so each channel value
        // meets the mask of its own pixel.
        cv::minMaxLoc(diff.reshape(1, 1), nullptr, &worst, nullptr, nullptr,
                      [&] {
                          cv::Mat m3;
                          cv::merge(std::vector<cv::Mat>{outside, outside, outside}, m3);
                          return m3.reshape(1, 1);
                      }());
        // No tolerance is given: one differing value in any channel outside the hole fails the
        // frame.
        EXPECT_EQ(worst, 0.0) << "levels of 255: " << worst * 255.0;
        // Inside, the refinement did its work.
        EXPECT_GT(cv::norm(one[t], two[t], cv::NORM_L1, hole), 0.0);
    }
    EXPECT_GT(outside_px, 0);
    EXPECT_EQ(s->finish(), 0);
}

// The warped noise is drawn from the seed: a run of another seed never takes the noise of
// an earlier one from the cache, and gives what it gives with the cache off.
TEST_F(ErasehostPass2, AnotherSeedIsAnotherCacheEntry) {
    auto s = start_after_pass1();
    // This run is there for the stitched movie it leaves behind, which then serves as one
    // unchanging input.
    s->send(pass2(2));
    ASSERT_EQ(until_response(*s).back()["success"], true);
    const fs::path kept = tmp.path() / "pass1.mov";
    fs::copy_file(out2() / "_pass1_for_warp.mov", kept);
    // Runs Pass 2 on the kept movie and returns its frames. Between calls on one server only the
    // seed, the folder and the request identifier differ.
    auto refine = [&](Server& server, int id, int seed, const std::string& into) {
        server.send(pass2(id, {{"pass1_video_path", kept.string()}, {"video_name", "k"}, {"seed", seed},
                               {"dump_raw_levels", true}, {"raw_dump_dir", (tmp.path() / into).string()},
                               {"delivery_stem", "k"}, {"delivery_first", 1}, {"delivery_count", 6}}));
        const std::vector<Json> ev = until_response(server);
        EXPECT_EQ(ev.back()["success"], true) << ev.back();
        return delivered(tmp.path() / into, "k", 1, 6);
    };
    const std::vector<cv::Mat> seed1 = refine(*s, 3, 1, "seed1");
    // The same movie with another seed, on a server whose cache already holds seed 1's noise: a
    // key without the seed would find that entry.
    const std::vector<cv::Mat> seed2 = refine(*s, 4, 2, "seed2");
    EXPECT_EQ(s->finish(), 0);
    // A new process with the cache off draws the noise afresh, which gives the reference for seed
    // 2.
    auto off = std::make_unique<Server>(tmp.path(), args(),
                                        sp::Environ{{"TMPDIR", staging_tmp().string()}, {"TESSALY_VOID_NOISE_CACHE", "0"}},
                                        tmp.path());
    ASSERT_EQ(off->answer()["type"], "server_ready");
    const std::vector<cv::Mat> uncached = refine(*off, 1, 2, "seed2_uncached");
    EXPECT_EQ(off->finish(), 0);
    double apart = 0.0, same = 0.0;
    for (int t = 0; t < 6; ++t) {
        apart += cv::norm(seed1[t], seed2[t], cv::NORM_L1);
        same += cv::norm(seed2[t], uncached[t], cv::NORM_L1);
    }
    // Different seeds have to give different frames, or the equality below would say nothing about
    // which noise was used.
    EXPECT_GT(apart, 0.0);
    // Zero means the two seed 2 runs agree exactly in all six frames.
    EXPECT_EQ(same, 0.0);
}

TEST_F(ErasehostPass2, CacheOffLeavesNothingAndAnIndexGapOverwritesNothing) {
    auto s = start_after_pass1({{"TESSALY_VOID_NOISE_CACHE", "0"}});
    fs::create_directories(tmp.path() / "out2");
    // Index 2 is taken and index 1 is free, so the numbering has a gap and one movie in the folder
    // does not mean that 0002 is available.
    const fs::path existing = tmp.path() / "out2" / "out2-fg=-1_pass2-0002.mp4";
    tsy::testing::write_file(existing, "an earlier movie");
    s->send(pass2(2));
    const std::vector<Json> ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back();
    // The new movie gets 0003, beyond the one already there.
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array({(out2() / "out2-fg=-1_pass2-0003.mp4").string()}));
    EXPECT_EQ(tsy::atomic_io::read_bytes(existing), "an earlier movie");
    // With the cache off even its folder is not created.
    EXPECT_FALSE(fs::exists(cache_root()));
    EXPECT_TRUE(pass2_staging_left().empty());
    EXPECT_EQ(s->finish(), 0);
}

TEST_F(ErasehostPass2, AFailingPipelineLeavesNoStagingAndTheWritersRestored) {
    auto s = start_after_pass1();
    const fs::path marker = models() / std::string(tsy::erase_cpu::BACKBONE_REL) / std::string(tsy::erase_cpu::OOM_MARKER);
    // Written after Pass 1 has finished, so it is the Pass 2 run that fails with the out-of-memory
    // error.
    tsy::testing::write_file(marker, "2");
    const fs::path dump2 = tmp.path() / "deliver2";
    s->send(pass2(2, {{"dump_raw_levels", true}, {"raw_dump_dir", dump2.string()}, {"delivery_stem", "p2"},
                      {"delivery_first", 1}, {"delivery_count", 6}}));
    std::vector<Json> ev = until_response(*s);
    EXPECT_EQ(ev.back()["success"], false);
    ASSERT_EQ(ev.back()["data"].size(), 1u);
    EXPECT_NE(ev.back()["data"]["error"].get<std::string>().find("CUDA out of memory"), std::string::npos);
    // The failure came before the save stage, so the writer set up for the delivery was still in
    // place and had to be undone on the error path.
    EXPECT_EQ(count_prefix(messages(ev), "Saving output"), 0u);
    EXPECT_TRUE(pass2_staging_left().empty());
    // Without the marker the same server has to succeed at once, with no restart.
    fs::remove(marker);
    // The movie writer is the utilities' own again: this run writes a movie, no frames.
    s->send(pass2(3));
    ev = until_response(*s);
    ASSERT_EQ(ev.back()["success"], true) << ev.back();
    EXPECT_EQ(ev.back()["data"]["outputs"].size(), 1u);
    // The failed run's delivery folder gets no frame from this run either, so its settings did not
    // linger.
    EXPECT_FALSE(fs::exists(dump2 / "p2_000001.exr"));
    EXPECT_EQ(s->finish(), 0);
}

}  // namespace server_pipes_test
