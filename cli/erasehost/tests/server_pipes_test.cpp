// The server program as a child over real pipes: the ready event, blank and unreadable
// lines, identifiers, unknown commands, ping around unload, shutdown and the end of
// input, the command line, interrupts, library prints and bursts.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "bench/synthetic_removal.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/predict.h"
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
    Server(const fs::path& tmp, std::vector<std::string> args, sp::Environ extra = {},
           std::optional<fs::path> cwd = std::nullopt) {
        sp::Environ env = sp::current_environ();
        env["XDG_DATA_HOME"] = tmp.string();
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> argv = {TSY_ERASEHOST};
        argv.insert(argv.end(), args.begin(), args.end());
        child = sp::spawn({.argv = argv, .env = env, .cwd = cwd, .stdin_mode = sp::Stdio::pipe, .stdout_mode = sp::Stdio::pipe,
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
    Json answer(std::chrono::milliseconds limit = 10s) {
        auto line = out->next(limit);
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

TEST_F(ErasehostPipes, UnknownMissingAndFailingCommandsAreAnsweredAsFailed) {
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
        {R"({"id": 6, "command": "predict"})", "'video_path'"},
        {R"({"id": 7, "command": "predict_pass2"})", "'pass1_video_path'"},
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
    EXPECT_NE(err.find("KeyError"), std::string::npos) << err;  // the trace stays on stderr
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
                "--raft-weights", (models() / std::string(ec::RAFT_REL)).string(),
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

// "predict" over the pipes on a small synthetic clip.
class ErasehostPredict : public ErasehostModels {
protected:
    ErasehostPredict() {
        clip = tsy::bench::make_removal_clip({.width = 48, .height = 32, .frames = 6});
        fs::create_directories(tmp.path() / "shot010");
        fs::create_directories(staging_tmp());
        torch::Tensor video = torch::empty({6, 32, 48, 3});
        torch::Tensor mask = torch::empty({6, 32, 48});
        for (int t = 0; t < 6; ++t) {
            std::memcpy(video[t].data_ptr<float>(), clip.frames[t].ptr<float>(0), 32 * 48 * 3 * sizeof(float));
            cv::Mat m;
            clip.quads[t].convertTo(m, CV_32F, 1.0 / 255.0);
            std::memcpy(mask[t].data_ptr<float>(), m.ptr<float>(0), 32 * 48 * sizeof(float));
        }
        tsy::erase_cpu::own_save_videos_grid(video.permute({3, 0, 1, 2}).unsqueeze(0), plate().string(), 12);
        tsy::erase_cpu::own_save_videos_grid(mask.unsqueeze(0).unsqueeze(0), quad().string(), 12);
    }
    fs::path plate() const { return tmp.path() / "shot010" / "plate.mp4"; }
    fs::path quad() const { return tmp.path() / "shot010" / "quad.mp4"; }
    fs::path staging_tmp() const { return tmp.path() / "systmp"; }
    std::unique_ptr<Server> start() {
        auto s = std::make_unique<Server>(tmp.path(), args(), sp::Environ{{"TMPDIR", staging_tmp().string()}},
                                          tmp.path());
        EXPECT_EQ(s->answer()["type"], "server_ready");
        return s;
    }
    // The request line; `extra` keys are added to the parameters.
    std::string predict(int id, Json extra = Json::object()) const {
        Json params = {{"video_path", plate().string()}, {"mask_path", quad().string()}, {"prompt", "caf\u00e9 street"},
                       {"output_dir", "out"}, {"num_inference_steps", 2}, {"sample_size", "32x48"}, {"fps", 12}};
        for (auto& [k, v] : extra.items()) params[k] = v;
        return tsy::json::dumps(Json{{"id", id}, {"command", "predict"}, {"params", params}}) + "\n";
    }
    // The events up to and including the response of one request.
    std::vector<Json> events_until_response(Server& s) {
        std::vector<Json> out;
        for (int i = 0; i < 20; ++i) {
            out.push_back(s.answer(120s));
            if (out.back().is_object() && out.back().value("type", "") == "response") break;
            if (!out.back().is_object()) break;
        }
        return out;
    }
    std::vector<std::string> staging_left() const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(staging_tmp()))
            if (e.path().filename().string().rfind("tessaly_void_cli_", 0) == 0) left.push_back(e.path().string());
        return left;
    }
    fs::path out_dir() const { return fs::canonical(tmp.path()) / "out"; }

    tsy::bench::RemovalClip clip;
};

TEST_F(ErasehostPredict, RemovesTheObjectThenReportsOnlyThisRunsMovies) {
    auto s = start();
    s->send(predict(1));
    std::vector<Json> ev = events_until_response(*s);
    const std::string movie1 = (out_dir() / "shot010-fg=-1-0001.mp4").string();
    const std::vector<Json> expected_head = {
        Json{{"id", 1}, {"type", "stage"}, {"message", "Loading pipeline (transformer + VAE)"}},
        Json{{"id", 1}, {"type", "stage"}, {"message", "Staging inputs"}},
        Json{{"id", 1}, {"type", "progress"}, {"current", 0}, {"total", 2}, {"message", "Starting predict: shot010"}},
        Json{{"id", 1}, {"type", "stage"}, {"message", "Encoding latent (VAE)"}},
        Json{{"id", 1}, {"type", "stage"}, {"message", "Saving output"}},
    };
    ASSERT_EQ(ev.size(), 6u) << tsy::json::dumps(ev) << s->err->rest();
    for (std::size_t i = 0; i < expected_head.size(); ++i) EXPECT_EQ(ev[i], expected_head[i]) << i;
    const Json& r = ev.back();
    EXPECT_EQ(r["success"], true) << r;
    EXPECT_EQ(tsy::json::dumps(Json(r["data"].items().begin().key())), "\"video_name\"");
    EXPECT_EQ(r["data"]["video_name"], "shot010");
    EXPECT_EQ(r["data"]["outputs"], Json::array({movie1}));
    const double elapsed = r["data"]["elapsed_sec"].get<double>();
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
    const Json delivery = {{"dump_raw_levels", true}, {"raw_dump_dir", dump.string()}, {"delivery_stem", "shot"},
                           {"delivery_first", 1001}, {"delivery_count", 6}, {"video_name", "d"}};
    s->send(predict(1, delivery));
    std::vector<Json> ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["success"], true) << ev.back();
    // No movie of this run, and none of an earlier one to report.
    EXPECT_EQ(ev.back()["data"]["outputs"], Json::array());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dump)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shot_001001.exr", "shot_001002.exr", "shot_001003.exr",
                                               "shot_001004.exr", "shot_001005.exr", "shot_001006.exr"}));
    const cv::Mat f = cv::imread((dump / "shot_001003.exr").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(f.type(), CV_32FC3);
    ASSERT_EQ(f.size(), cv::Size(48, 32));
    // The object is gone: inside its mask the frame is far nearer the clean plate than the
    // input was.
    cv::Mat rgb;
    cv::cvtColor(f, rgb, cv::COLOR_BGR2RGB);
    const cv::Mat hole = clip.quads[2] == 0;
    const double left = cv::norm(rgb, clip.clean[2], cv::NORM_L1, hole);
    const double before = cv::norm(clip.frames[2], clip.clean[2], cv::NORM_L1, hole);
    EXPECT_LT(left, 0.5 * before) << left << " vs " << before;

    // A run whose delivery fails leaves the writers restored for the next request.
    Json too_many = delivery;
    too_many["delivery_count"] = 50;
    s->send(predict(2, too_many));
    ev = events_until_response(*s);
    EXPECT_EQ(ev.back()["data"], Json({{"error", "model returned 6 frame(s) for a 50-frame run"}}));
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
    const std::string abs_missing = (fs::canonical(tmp.path()) / "none.mp4").string();
    struct Case {
        Json extra;
        std::string error;
    };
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
        EXPECT_TRUE(staging_left().empty()) << c.error;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "o1"));
    EXPECT_FALSE(fs::exists(tmp.path() / "o2"));
    EXPECT_FALSE(fs::exists(tmp.path() / "dd"));
    EXPECT_FALSE(fs::exists(tmp.path() / "up_000001.exr"));
    EXPECT_EQ(s->finish(), 0);
}

}  // namespace server_pipes_test
