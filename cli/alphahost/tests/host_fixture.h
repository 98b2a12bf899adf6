#pragma once
// An in-process matting host for tests: a MattingServer whose protocol lines go to a
// file, whose diagnostic lines are collected, and an engine that reads ahead.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "cli/alphahost/server.h"

namespace host_fixture {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
using tsy::Json;

// Lines collected from several threads.
struct Lines {
    std::mutex lock;
    std::vector<std::string> all;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock);
        all.push_back(line);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> hold(lock);
        return all;
    }
};

// A batch loader that gives 2 × 3 pictures, counts what it decoded, fails on the names
// in `bad` and can be held at a gate.
struct FakeFrames {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> decoded;
        std::vector<std::string> bad;
        bool held = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    ah::BatchLoader loader() const {
        auto s = shared;
        return [s](const fs::path& dir, const std::vector<std::string>& names) {
            std::vector<std::pair<std::string, cv::Mat>> out;
            for (const auto& n : names) {
                {
                    std::unique_lock<std::mutex> hold(s->lock);
                    s->changed.wait(hold, [&] { return !s->held; });
                    for (const auto& b : s->bad)
                        if (b == n) throw tsy::EngineError("could not read frame " + (dir / n).string());
                    s->decoded.push_back(n);
                }
                out.emplace_back(n, cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
            }
            return out;
        };
    }
    void hold(bool on) {
        {
            std::lock_guard<std::mutex> h(shared->lock);
            shared->held = on;
        }
        shared->changed.notify_all();
    }
    std::vector<std::string> decoded() const {
        std::lock_guard<std::mutex> h(shared->lock);
        return shared->decoded;
    }
};

// An engine that reads ahead: its run pulls every frame and reports it, calls the
// last-window hook after `last_window_at` frames (from a thread of its own when
// `hook_thread`), and throws after the hook when `fail_after_hook`.
class ReadingEngine final : public ah::Engine {
public:
    std::string name() const override { return "reader_engine"; }
    ah::EngineCaps caps() const override {
        ah::EngineCaps c;
        c.READS_AHEAD = true;
        return c;
    }
    Json load(const Json& params) override {
        if (on_load) on_load(params);
        if (fail_load) throw tsy::EngineError("weights missing");
        loaded_ = true;
        return Json::object();
    }
    bool loaded() const override { return loaded_; }
    void unload() override {
        loaded_ = false;
        if (fail_unload) throw tsy::EngineError("driver went away");
    }
    bool offers_run() const override { return true; }
    std::int64_t run(const ah::RunArgs& args) override {
        std::int64_t n = 0;
        std::thread hook;
        while (auto item = args.source()) {
            ++n;
            seen.push_back(item->name);
            if (args.on_frame) args.on_frame(n, item->name);
            if (n == last_window_at && args.on_last_window) {
                if (hook_thread)
                    hook = std::thread(args.on_last_window);
                else
                    args.on_last_window();
                if (fail_after_hook) {
                    if (hook.joinable()) hook.join();
                    throw tsy::EngineError("card ran out of memory");
                }
            }
        }
        // Like a real window feed, the run returns only once its hook has returned.
        if (hook.joinable()) hook.join();
        if (on_let_go && args.keep_until_answered)
            args.keep_until_answered(std::shared_ptr<void>(nullptr, [this](void*) { on_let_go(); }));
        return n;
    }
    bool offers_frames_ahead() const override { return true; }
    std::int64_t frames_ahead(std::int64_t total) override {
        in_frames_ahead = true;
        if (ahead_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ahead_delay_ms));
        return std::min<std::int64_t>(want, total);
    }
    bool offers_take_settings() const override { return true; }
    void take_settings(const Json& params) override {
        settings.push_back(params);
        if (fail_settings) throw tsy::ValueError("bad settings");
    }

    std::int64_t want = 3;
    std::int64_t last_window_at = 1;
    bool hook_thread = false;
    bool fail_after_hook = false;
    bool fail_load = false;
    bool fail_unload = false;
    bool fail_settings = false;
    int ahead_delay_ms = 0;
    std::atomic<bool> in_frames_ahead{false};
    std::function<void(const Json&)> on_load{};
    // Called as what a run that succeeded left until its answer is let go.
    std::function<void()> on_let_go{};
    std::vector<std::string> seen;
    std::vector<Json> settings;

private:
    bool loaded_ = false;
};

// The server, counting its clean-ups.
class CountingServer final : public ah::MattingServer {
public:
    using MattingServer::MattingServer;
    void on_cleanup() override { ++cleanups; }
    int cleanups = 0;
};

// The server with its protocol lines in a file.
class Host {
public:
    explicit Host(const fs::path& folder) : out_(folder / "protocol.jsonl") {
        fd_ = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        server = std::make_unique<CountingServer>("test", std::make_shared<tsy::emit_channel::ProtocolStream>(fd_),
                                                  std::make_shared<std::mutex>());
        server->set_host_debug([this](const std::string& l) { debug.add(l); });
    }
    ~Host() {
        server.reset();
        ::close(fd_);
    }
    // The protocol records written so far.
    std::vector<Json> records() const {
        std::vector<Json> out;
        std::string text = tsy::testing::read_file(out_);
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            out.push_back(tsy::json::loads(text.substr(at, end - at)));
            at = end + 1;
        }
        return out;
    }
    // The records of one type, in order.
    std::vector<Json> of_type(const std::string& type) const {
        std::vector<Json> out;
        for (const Json& r : records())
            if (r["type"] == type) out.push_back(r);
        return out;
    }
    // The last response's data.
    Json answer() const {
        const auto all = records();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)["type"] == "response") return (*it)["data"];
        return nullptr;
    }
    // Puts `engine` in place as the resident engine, loaded through the load command.
    void hold(const std::shared_ptr<ah::Engine>& engine) { server->_engine = engine; }

    std::unique_ptr<CountingServer> server;
    Lines debug;

private:
    fs::path out_;
    int fd_ = -1;
};

}  // namespace host_fixture
