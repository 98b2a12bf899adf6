// The job server at a facility's scale: one session of the `renderhost` program draining
// an inbox of cheap requests (their task file is missing: each fails at once), and the wait
// of a ready request dropped behind a backlog for a project that an application's job
// holds, at 1,000 and 10,000 queued. Reference: the same figures at 1,000. Target: the time
// a request takes at 10,000 queued at most 1.25 times its time at 1,000. A first argument
// names another `renderhost` program to measure.
//
// A request's time is the session's time from its first answer to its last over the
// answers between: the session's start and its idle end are the same at any queue, and
// counted in they would make the short queue look slow. Each answer flushes its files to
// disk, so the figure is mostly the disk's: before each timed run the file system is
// flushed, so that neither this program's setup nor what earlier work left unwritten is
// written back under the session's flushes, and the two queues are drained by turns over
// as many answers (ten sessions of 1,000, one of 10,000), the fastest round of each taken.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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

// What the page cache holds unwritten, in MB (/proc/meminfo's Dirty and Writeback).
double unwritten_mb() {
    std::ifstream in("/proc/meminfo");
    double kb = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Dirty:") && !line.starts_with("Writeback:")) continue;
        kb += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    return kb / 1024.0;
}

// Writes out what the file system of `folder` holds unwritten; the MB it held.
double flush_file_system(const fs::path& folder) {
    const double mb = unwritten_mb();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) throw std::runtime_error("cannot flush the file system of " + folder.string());
    ::close(fd);
    return mb;
}

// The one-minute load average.
double load_now() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

struct Drain {
    double answering = 0;    // seconds from each session's first answer to its last
    int intervals = 0;       // the answers after each session's first
    double whole = 0;        // seconds from each session's start to its end
    double flushed_mb = 0;   // the most the file system held unwritten before a session
    double per_request() const { return answering / intervals; }
};

// The modification time of `p` in seconds.
double mtime_seconds(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("no answer in " + p.parent_path().string());
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// One session draining `n` requests that fail at once; each must be answered failed.
Drain drain(const std::string& program, int n) {
    tsy::testing::TempDir tmp("tsy-bench-farm");
    const fs::path inbox = tmp / "inbox";
    fs::create_directories(inbox);
    for (int i = 0; i < n; ++i) {
        const std::string id = "r" + std::to_string(i);
        const fs::path dir = tmp / "jobs" / id;
        fs::create_directories(dir);
        drop(inbox, id, {{"job_id", id}, {"job_dir", dir.string()}, {"task_file", (dir / "task.json").string()}});
    }
    Drain d;
    d.flushed_mb = flush_file_system(tmp.path());
    const double t0 = tsy::bench::seconds_now();
    sp::Child s = session(program, inbox, {"--idle-timeout", "0.2"});
    s.wait(std::chrono::hours(1));
    d.whole = tsy::bench::seconds_now() - t0;
    double first = 1e300, last = 0;
    for (int i = 0; i < n; ++i) {
        const fs::path done = tmp / "jobs" / ("r" + std::to_string(i)) / "server.done";
        if (tsy::testing::read_file(done) != "1")
            throw std::runtime_error("request r" + std::to_string(i) + " was not answered failed (" + done.string() + ")");
        const double t = mtime_seconds(done);
        first = std::min(first, t);
        last = std::max(last, t);
    }
    d.answering = last - first;
    d.intervals = n - 1;
    return d;
}

// Sessions of `n` requests one after another until `total` are answered: both queues are
// timed over as many answers, so that neither meets more of the machine's quiet moments.
Drain drain_round(const std::string& program, int n, int total) {
    Drain round;
    for (int done = 0; done < total; done += n) {
        const Drain d = drain(program, n);
        round.answering += d.answering;
        round.intervals += d.intervals;
        round.whole += d.whole;
        round.flushed_mb = std::max(round.flushed_mb, d.flushed_mb);
    }
    return round;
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
    flush_file_system(tmp.path());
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
    if (!s.wait(std::chrono::seconds(30))) {
        // Left running, it would go on listing and flushing under the runs measured next.
        std::fprintf(stderr, "bench_farm: the session behind %d queued outlived its stop by 30 s; it is killed\n", n);
        s.send_signal(SIGKILL);
        s.wait();
    }
    if (fs::exists(queued / "server.done")) std::fprintf(stderr, "bench_farm: a request of the busy project ran\n");
    return waited;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : TSY_RENDERHOST;
    constexpr double kLimit = 120.0;
    constexpr int kSizes[2] = {1000, 10000};
    constexpr int kRounds = 3;
    try {
        // By turns, so that both queues meet the same load on the machine and the same disk.
        double best_ms[2] = {1e300, 1e300};
        std::printf("%-10s %6s %9s %16s %12s %14s %8s\n", "queued", "round", "sessions", "per request (ms)",
                    "whole (s)", "unwritten (MB)", "load");
        for (int round = 1; round <= kRounds; ++round)
            for (int k = 0; k < 2; ++k) {
                const Drain d = drain_round(program, kSizes[k], kSizes[1]);
                std::printf("%-10d %6d %9d %16.3f %12.2f %14.0f %8.1f\n", kSizes[k], round, kSizes[1] / kSizes[k],
                            d.per_request() * 1e3, d.whole, d.flushed_mb, load_now());
                std::fflush(stdout);
                best_ms[k] = std::min(best_ms[k], d.per_request() * 1e3);
            }
        std::printf("\n%-10s %16s %16s %18s\n", "queued", "per request (ms)", "drain (req/s)", "ready wait (s)");
        for (int k = 0; k < 2; ++k) {
            const double wait = ready_wait(program, kSizes[k], kLimit);
            std::printf("%-10d %16.3f %16.1f %17.3f%s\n", kSizes[k], best_ms[k], 1e3 / best_ms[k],
                        wait, wait >= kLimit ? "+" : "");
        }
        std::printf("ratio %.2f (target 1.25)\n", best_ms[1] / best_ms[0]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_farm: %s\n", e.what());
        return 1;
    }
}
