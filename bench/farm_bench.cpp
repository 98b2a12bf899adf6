// The job server at a facility's scale: one session of the `renderhost` program draining
// an inbox of cheap requests (their task file is missing: each fails at once), and the wait
// of a ready request dropped behind a backlog for a project that an application's job
// holds, at 1,000 and 10,000 queued. Reference: the same figures at 1,000. Target: the time
// a request takes at 10,000 queued at most 1.25 times its time at 1,000. A first argument
// names another `renderhost` program to measure.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/project_lease.h"
#include "backend/base/tests/support.h"
#include "bench/bench_support.h"

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;

namespace {

void drop(const fs::path& inbox, const std::string& id, const Json& request) {
    const fs::path hidden = inbox / ("." + id + ".tmp");
    tsy::testing::write_file(hidden, tsy::json::dumps(request));
    fs::rename(hidden, inbox / (id + ".json"));
}

sp::Child session(const std::string& program, const fs::path& inbox, const std::vector<std::string>& more) {
    std::vector<std::string> argv = {program, "--inbox", inbox.string(), "--gpus", "1", "--poll", "0.2"};
    argv.insert(argv.end(), more.begin(), more.end());
    return sp::spawn({.argv = argv, .stdout_mode = sp::Stdio::null, .stderr_mode = sp::Stdio::null});
}

// Requests answered a second by one session draining `n` that fail at once.
double drain_rate(const std::string& program, int n) {
    tsy::testing::TempDir tmp("tsy-bench-farm");
    const fs::path inbox = tmp / "inbox";
    fs::create_directories(inbox);
    for (int i = 0; i < n; ++i) {
        const std::string id = "r" + std::to_string(i);
        const fs::path dir = tmp / "jobs" / id;
        fs::create_directories(dir);
        drop(inbox, id, {{"job_id", id}, {"job_dir", dir.string()}, {"task_file", (dir / "task.json").string()}});
    }
    const double t0 = tsy::bench::seconds_now();
    sp::Child s = session(program, inbox, {"--idle-timeout", "0.2"});
    s.wait(std::chrono::hours(1));
    return n / (tsy::bench::seconds_now() - t0);
}

// Seconds from the drop of a ready request behind `n` for a busy project to its answer;
// `limit` when it has none by then.
double ready_wait(const std::string& program, int n, double limit) {
    tsy::testing::TempDir tmp("tsy-bench-farm");
    const fs::path inbox = tmp / "inbox";
    const fs::path busy = tmp / "busy-project";
    fs::create_directories(inbox);
    fs::create_directories(busy);
    tsy::project_lease::ProjectLease app(busy, "tessaly-app run-job track");
    const fs::path queued = tmp / "queued";
    tsy::testing::write_file(queued / "task.json",
                             tsy::json::dumps(Json{{"task_id", "queued"},
                                                   {"task_type", "pipeline_job"},
                                                   {"project", busy.string()},
                                                   {"job_type", "sam3_track"},
                                                   {"params", Json::object()}}));
    for (int i = 0; i < n; ++i)
        drop(inbox, "q" + std::to_string(i),
             {{"job_id", "q"}, {"job_dir", queued.string()}, {"task_file", (queued / "task.json").string()}});
    sp::Child s = session(program, inbox, {"--idle-timeout", "600"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const fs::path ready = tmp / "ready";
    fs::create_directories(ready);
    const double t0 = tsy::bench::seconds_now();
    drop(inbox, "ready", {{"job_id", "ready"}, {"job_dir", ready.string()}, {"task_file", (ready / "task.json").string()}});
    double waited = limit;
    while (tsy::bench::seconds_now() - t0 < limit) {
        if (fs::exists(ready / "server.done")) {
            waited = tsy::bench::seconds_now() - t0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.send_signal(SIGTERM);
    s.wait(std::chrono::seconds(30));
    if (fs::exists(queued / "server.done")) std::fprintf(stderr, "bench_farm: a request of the busy project ran\n");
    return waited;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : TSY_RENDERHOST;
    constexpr double kLimit = 120.0;
    double per_request[2] = {0, 0};
    int row = 0;
    std::printf("%-10s %16s %18s\n", "queued", "drain (req/s)", "ready wait (s)");
    for (const int n : {1000, 10000}) {
        const double rate = drain_rate(program, n);
        const double wait = ready_wait(program, n, kLimit);
        per_request[row++] = 1.0 / rate;
        std::printf("%-10d %16.1f %17.3f%s\n", n, rate, wait, wait >= kLimit ? "+" : "");
    }
    std::printf("ratio %.2f (target 1.25)\n", per_request[1] / per_request[0]);
    return 0;
}
