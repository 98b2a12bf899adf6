// The server program as a child over real pipes: the ready event, blank and unreadable
// lines, identifiers, unknown commands, ping around unload, shutdown and the end of
// input, the command line, interrupts, library prints and bursts.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/setup.h"

namespace server_pipes_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    ~Lines() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The next line, none at the end of the stream or when `limit` passes.
    std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            if (eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything left up to the end of the stream.
    std::string rest() {
        std::string all;
        while (auto l = next()) all += *l + "\n";
        return all + buffer_;
    }

private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

const std::vector<std::string> kPaths = {"--void-root", "/no/void", "--model-path", "/no/model",
                                         "--transformer-path", "/no/pass1.safetensors"};

std::vector<std::string> with_server() {
    auto args = kPaths;
    args.push_back("--server");
    return args;
}

class Server {
public:
    Server(const fs::path& tmp, std::vector<std::string> args, sp::Environ extra = {}) {
        sp::Environ env = sp::current_environ();
        env["XDG_DATA_HOME"] = tmp.string();
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> argv = {TSY_ERASEHOST};
        argv.insert(argv.end(), args.begin(), args.end());
        child = sp::spawn({.argv = argv, .env = env, .stdin_mode = sp::Stdio::pipe, .stdout_mode = sp::Stdio::pipe,
                           .stderr_mode = sp::Stdio::pipe});
        out = std::make_unique<Lines>(child.release_stdout());
        err = std::make_unique<Lines>(child.release_stderr());
    }
    ~Server() {
        if (child.running()) child.kill();
        child.wait(5000ms);
    }
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(child.stdin_fd(), bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    Json answer() {
        auto line = out->next();
        if (!line) return Json("<no line>");
        return tsy::json::loads(*line);
    }
    std::optional<int> finish() {
        child.close_stdin();
        return child.wait(10000ms);
    }

    sp::Child child;
    std::unique_ptr<Lines> out;
    std::unique_ptr<Lines> err;
};

class ErasehostPipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp;
};

TEST_F(ErasehostPipes, ReadyThenBlankAndUnreadableLinesThenPing) {
    Server s(tmp.path(), with_server());
    EXPECT_EQ(s.answer(), Json({{"type", "server_ready"}}));
    s.send("\n   \t \n{not json\n[1, 2]\n{\"id\": 7, \"command\": \"ping\"}\n");
    Json bad = s.answer();
    EXPECT_EQ(bad["type"], "error");
    EXPECT_EQ(bad["message"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << bad.dump();
    EXPECT_FALSE(bad.contains("id"));
    EXPECT_EQ(s.answer(), Json({{"type", "error"}, {"message", "request must be a JSON object"}}));
    Json ping = s.answer();
    EXPECT_EQ(ping["id"], 7);
    EXPECT_EQ(ping["type"], "response");
    EXPECT_EQ(ping["success"], true);
    EXPECT_EQ(ping["data"].begin().key(), "model_loaded");
    EXPECT_EQ(ping["data"]["model_loaded"], false);
    EXPECT_EQ(ping["data"]["cuda_available"], false);
    EXPECT_EQ(s.finish(), 0);
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("[void_cli] Server ready, waiting for commands..."), std::string::npos) << err;
    EXPECT_NE(err.find("[void_cli] Server loop ended"), std::string::npos) << err;
    EXPECT_EQ(s.out->rest(), "");
}

TEST_F(ErasehostPipes, IdentifiersAreKeptOrReplaced) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    const std::regex fresh("[0-9a-f]{8}");
    struct Case {
        const char* id_member;  // the text after "{", or "" for no id at all
        std::optional<Json> kept;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},          {"\"id\": 0, ", std::nullopt},   {"\"id\": false, ", std::nullopt},
        {"\"id\": \"\", ", std::nullopt}, {"\"id\": null, ", std::nullopt}, {"\"id\": [], ", std::nullopt},
        {"\"id\": 42, ", Json(42)},  {"\"id\": \"abc\", ", Json("abc")},
    };
    for (const Case& c : cases) {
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

TEST_F(ErasehostPipes, UnknownMissingFailingAndNotBuiltCommandsAreAnsweredAsFailed) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    struct Case {
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"id": 1, "command": "fly"})", "Unknown command: fly"},
        {R"({"id": 2})", "Unknown command: "},
        {R"({"id": 3, "command": ["ping"]})", "Unknown command: [\"ping\"]"},
        {R"({"id": 4, "command": 5})", "Unknown command: 5"},
        // The model repository is not where --void-root points.
        {R"({"id": 5, "command": "load_model", "params": {}})", "No module named 'config.quadmask_cogvideox'"},
        {R"({"id": 6, "command": "predict"})", "predict is not built into this server yet"},
        {R"({"id": 7, "command": "predict_pass2"})", "predict_pass2 is not built into this server yet"},
    };
    for (const Case& c : cases) {
        s.send(c.line + "\n");
        Json answer = s.answer();
        EXPECT_EQ(answer["success"], false) << c.line;
        EXPECT_EQ(answer["data"], Json({{"error", c.error}})) << c.line;
    }
    // The server is still up.
    s.send("{\"id\": 9, \"command\": \"ping\"}\n");
    EXPECT_EQ(s.answer()["success"], true);
    EXPECT_EQ(s.finish(), 0);
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("NotImplementedError"), std::string::npos) << err;  // the trace stays on stderr
}

TEST_F(ErasehostPipes, UnloadThenPingThenShutdownEndsTheLoop) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": 1, \"command\": \"ping\"}\n{\"id\": 2, \"command\": \"unload\"}\n{\"id\": 3, \"command\": \"ping\"}\n");
    EXPECT_EQ(s.answer()["data"]["model_loaded"], false);
    EXPECT_EQ(s.answer(), Json({{"id", 2}, {"type", "response"}, {"success", true}, {"data", {{"status", "unloaded"}}}}));
    EXPECT_EQ(s.answer()["data"]["model_loaded"], false);
    s.send("{\"id\": 4, \"command\": \"shutdown\"}\n{\"id\": 5, \"command\": \"ping\"}\n");
    EXPECT_EQ(s.answer(), Json({{"id", 4}, {"type", "response"}, {"success", true}, {"data", {{"status", "shutdown"}}}}));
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
        EXPECT_EQ(s.finish(), 2);
        EXPECT_EQ(s.out->rest(), "");
        const std::string err = s.err->rest();
        EXPECT_NE(err.find(c.on_stderr), std::string::npos) << err;
    }
}

TEST_F(ErasehostPipes, HelpGoesToStandardOutput) {
    Server s(tmp.path(), {"--help"});
    EXPECT_EQ(s.finish(), 0);
    const std::string out = s.out->rest();
    EXPECT_NE(out.find("VOID CogVideoX-Fun persistent inference server"), std::string::npos) << out;
    EXPECT_NE(out.find("Path to void_pass2.safetensors (optional \u2014 enables predict_pass2)"), std::string::npos);
}

TEST_F(ErasehostPipes, InterruptDuringARequestEndsWithoutAnAnswer) {
    Server s(tmp.path(), with_server(), {{"TESSALY_ERASEHOST_TEST_STALL_MS", "5000"}});
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": 1, \"command\": \"ping\"}\n");
    // The library print on the program's standard output shows the request is in hand.
    while (auto line = s.err->next()) {
        if (line->find("library print") != std::string::npos) break;
    }
    s.child.send_signal(SIGINT);
    EXPECT_EQ(s.child.wait(10000ms), 0);
    EXPECT_EQ(s.out->rest(), "");
    EXPECT_NE(s.err->rest().find("[void_cli] Server interrupted"), std::string::npos);
}

TEST_F(ErasehostPipes, LibraryPrintsNeverReachTheProtocolAndABurstIsAnsweredInOrder) {
    Server s(tmp.path(), with_server(), {{"TESSALY_ERASEHOST_TEST_STALL_MS", "50"}});
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": \"a\", \"command\": \"ping\"}\n{\"id\": \"b\", \"command\": \"unload\"}\n");
    EXPECT_EQ(s.answer()["id"], "a");
    EXPECT_EQ(s.answer()["id"], "b");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.out->rest(), "");
    const std::string err = s.err->rest();
    EXPECT_NE(err.find("library print through printf"), std::string::npos) << err;
    EXPECT_NE(err.find("library print through std::cout"), std::string::npos) << err;
}

TEST_F(ErasehostPipes, AnOverLongLineIsSkippedAndTheNextIsServed) {
    Server s(tmp.path(), with_server());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    std::string huge = "{\"id\": 1, \"command\": \"ping\", \"pad\": \"";
    huge.append(64u * 1024u * 1024u, 'x');
    huge += "\"}\n{\"id\": 2, \"command\": \"ping\"}\n";
    s.send(huge);
    EXPECT_EQ(s.answer(), Json({{"type", "error"}, {"message", "request line exceeds size limit"}}));
    EXPECT_EQ(s.answer()["id"], 2);
    EXPECT_EQ(s.finish(), 0);
}

// The server over the cpu engines' model folder.
class ErasehostModels : public ErasehostPipes {
protected:
    ErasehostModels() { tsy::erase_cpu::write_model_folder(models()); }
    fs::path models() const { return tmp.path() / "models"; }
    std::vector<std::string> args() const {
        namespace ec = tsy::erase_cpu;
        return {"--void-root", (models() / std::string(ec::REPOSITORY_REL)).string(),
                "--model-path", (models() / std::string(ec::BACKBONE_REL)).string(),
                "--transformer-path", (models() / std::string(ec::PASS1_REL)).string(),
                "--transformer-path-pass2", (models() / std::string(ec::PASS2_REL)).string(),
                "--raft-weights", (models() / "raft_large.pth").string(),
                "--server"};
    }
};

TEST_F(ErasehostModels, LoadModelLoadsOnceThenSwapsThePass) {
    Server s(tmp.path(), args());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": 1, \"command\": \"load_model\", \"params\": {\"seed\": 3}}\n"
           "{\"id\": 2, \"command\": \"load_model\"}\n"
           "{\"id\": 3, \"command\": \"load_model\", \"params\": {\"pass\": \"pass2\"}}\n"
           "{\"id\": 4, \"command\": \"ping\"}\n");
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(s.answer(), Json({{"id", id}, {"type", "response"}, {"success", true}, {"data", {{"status", "loaded"}}}}));
    EXPECT_EQ(s.answer()["data"]["model_loaded"], true);
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.out->rest(), "");
    const std::string err = s.err->rest();
    std::size_t loads = 0;
    for (auto at = err.find("[void_cli] Pipeline loaded in "); at != std::string::npos;
         at = err.find("[void_cli] Pipeline loaded in ", at + 1))
        ++loads;
    EXPECT_EQ(loads, 1u) << err;
    EXPECT_NE(err.find("[void_cli] transformer swapped to void_pass2.safetensors in "), std::string::npos) << err;
    EXPECT_EQ(err.find("Reloading pipeline"), std::string::npos) << err;
}

TEST_F(ErasehostModels, ABuildThatFailedPastTheLoaderLeavesAPipelineResident) {
    fs::remove(models() / std::string(tsy::erase_cpu::REPOSITORY_REL) / "videox_fun" / "utils" /
               "fp8_optimization.module");
    Server s(tmp.path(), args());
    ASSERT_EQ(s.answer()["type"], "server_ready");
    s.send("{\"id\": 1, \"command\": \"load_model\"}\n{\"id\": 2, \"command\": \"ping\"}\n");
    Json failed = s.answer();
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["data"], Json({{"error", "No module named 'videox_fun.utils.fp8_optimization'"}}));
    EXPECT_EQ(s.answer()["data"]["model_loaded"], true);
    EXPECT_EQ(s.finish(), 0);
}

}  // namespace server_pipes_test
