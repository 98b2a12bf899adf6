// The engine host proxy against the test engine server: the round trip of one request
// through Hostlink, beside the same server driven straight over its pipes (write the
// request line, read lines until its response, parse it). Target: the proxy at most twice
// the direct road; progress events read through the proxy at 150,000 a second or more.
//
// A server that floods a request with progress outpaces whoever reads it, and the proxy
// then merges the waiting progress of that request into its latest (so that its queue
// stays bounded): what it promises is that every event is read, that each request's last
// progress and its response come through, not that every progress event reaches the
// caller. That is what is checked here; the calls the caller saw are only reported.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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
// Flooded requests through each road: the fastest one gives the rate.
constexpr int kFloods = 3;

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
    std::int64_t calls = 0;  // progress reports the caller saw over every flood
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

        double direct_best = 1e300;
        for (int i = 0; i < kFloods; ++i)
            direct_best = std::min(direct_best, bench::timed([&] {
                const Json response = driver.request("events" + std::to_string(i), "events", Json::object());
                if (!response.value("success", false)) throw std::runtime_error("the direct flood failed");
            }));
        direct_events_per_sec = kEvents / direct_best;

        double proxy_best = 1e300;
        for (int i = 0; i < kFloods; ++i) {
            std::int64_t last = 0, total = 0, backwards = 0;
            hostlink::RequestOptions options;
            options.on_progress = [&](std::int64_t current, std::int64_t of, const std::string&) {
                ++calls;
                if (current < last) ++backwards;
                last = current;
                total = of;
            };
            Json response;
            proxy_best = std::min(proxy_best, bench::timed([&] { response = link.request("events", std::nullopt, options); }));
            if (last != kEvents || total != kEvents || backwards != 0) {
                std::fprintf(stderr,
                             "bench_hostlink: flood %d ended on progress %lld of %lld (%lld reports went backwards), "
                             "not %d of %d\n",
                             i + 1, static_cast<long long>(last), static_cast<long long>(total),
                             static_cast<long long>(backwards), kEvents, kEvents);
                return 1;
            }
            if (!response.is_object()) {
                std::fprintf(stderr, "bench_hostlink: flood %d gave no response\n", i + 1);
                return 1;
            }
        }
        events_per_sec = kEvents / proxy_best;
        link.close();
    }
    std::error_code ec;
    fs::remove_all(folder, ec);

    std::printf("events read through the proxy: %.0f/s (direct %.0f/s, target 150000/s or more)\n", events_per_sec,
                direct_events_per_sec);
    std::printf("progress reports the caller saw: %lld of %d events, each flood's last one among them\n",
                static_cast<long long>(calls / kFloods), kEvents);
    bench::print_time("hostlink round trip", best.road / kBatch);
    bench::print_time("direct round trip", best.reference / kBatch);
    bench::print_ratio(best.road / best.reference, 2.0);
    return 0;
}
