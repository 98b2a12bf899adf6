// The engine host proxy against the test engine server: the round trip of one request
// through Hostlink, beside the same server driven straight over its pipes (write the
// request line, read lines until its response, parse it). Target: the proxy at most twice
// the direct road; progress events through the proxy at 150,000 a second or more.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/engine_host/hostlink.h"
#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace tsy;

namespace {

constexpr int kEvents = 200000;
constexpr int kBatch = 500;

Json scenario() {
    Json events = Json::array({Json{{"progress", Json{{"count", kEvents}, {"interval", 0}}}},
                               Json{{"respond", Json{{"success", true}, {"data", Json::object()}}}}});
    return Json{{"commands", Json{{"events", events}}}};
}

// The server driven by hand: one request line out, lines in until the response.
class DirectDriver {
public:
    DirectDriver(const fs::path& scenario_file, const fs::path& folder) {
        subprocess::SpawnOptions options;
        options.argv = {TSY_FAKE_ENGINE_SERVER, scenario_file.string(), "--env", "mattingenv"};
        options.cwd = folder;
        options.stdin_mode = subprocess::Stdio::pipe;
        options.stdout_mode = subprocess::Stdio::pipe;
        options.stderr_mode = subprocess::Stdio::null;
        child_ = subprocess::spawn(options);
        while (true) {
            Json event = json::loads(next_line());
            if (event.value("type", std::string()) == "server_ready") break;
        }
    }
    ~DirectDriver() {
        child_.close_stdin();
        child_.wait(std::chrono::milliseconds(2000));
    }

    Json request(const std::string& id, const std::string& command, const Json& params) {
        Json line = Json::object();
        line["id"] = id;
        line["command"] = command;
        line["params"] = params;
        line["cpu"] = Json{{"threads", 1}};
        json::DumpOptions o;
        o.ensure_ascii = false;
        const std::string bytes = json::dumps(line, o) + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(child_.stdin_fd(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("write to the server failed");
            done += static_cast<std::size_t>(n);
        }
        while (true) {
            Json event = json::loads(next_line());
            if (event.value("type", std::string()) == "response" && event.value("id", std::string()) == id)
                return event;
        }
    }

private:
    std::string next_line() {
        while (true) {
            const auto nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = nl + 1;
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the server's output ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    subprocess::Child child_;
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("tsy_bench_hostlink_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    const fs::path scenario_file = folder / "matting_server.json";
    std::ofstream(scenario_file) << json::dumps(scenario());
    const Json params = Json{{"frame", 12}, {"layer", "Layer 3"}};

    double events_per_sec = 0.0, direct_events_per_sec = 0.0;
    bench::Pair best;
    {
        DirectDriver driver(scenario_file, folder);
        hostlink::Hostlink link(hostlink::HostlinkOptions{.env = "mattingenv",
                                                          .python_exe = TSY_FAKE_ENGINE_SERVER,
                                                          .server_script = scenario_file,
                                                          .repo_root = folder});
        int n = 0;
        for (int i = 0; i < 200; ++i) {
            driver.request("warm" + std::to_string(i), "ping", params);
            link.request("ping", params);
        }
        best = bench::fastest_by_turns(
            [&] {
                return bench::timed([&] {
                    for (int i = 0; i < kBatch; ++i) link.request("ping", params);
                });
            },
            [&] {
                return bench::timed([&] {
                    for (int i = 0; i < kBatch; ++i) driver.request(std::to_string(++n), "ping", params);
                });
            });

        direct_events_per_sec = kEvents / bench::timed([&] { driver.request("events", "events", Json::object()); });
        std::int64_t seen = 0;
        hostlink::RequestOptions options;
        options.on_progress = [&](std::int64_t, std::int64_t, const std::string&) { ++seen; };
        events_per_sec = static_cast<double>(kEvents) /
                         bench::timed([&] { link.request("events", std::nullopt, options); });
        if (seen != kEvents) {
            std::fprintf(stderr, "bench_hostlink: %lld of %d events came through\n", static_cast<long long>(seen),
                         kEvents);
            return 1;
        }
        link.close();
    }
    std::error_code ec;
    fs::remove_all(folder, ec);

    std::printf("events through the proxy: %.0f/s (direct %.0f/s, target 150000/s or more)\n", events_per_sec,
                direct_events_per_sec);
    bench::print_time("hostlink round trip", best.road / kBatch);
    bench::print_time("direct round trip", best.reference / kBatch);
    bench::print_ratio(best.road / best.reference, 2.0);
    return 0;
}
