/*
 * Works out how many threads this process may use and turns that into pool sizes, environment
 * settings and request fields. The core count is the least of the hardware threads, the affinity
 * mask and the control groups' CPU quota; the engine share takes part of it, capped by the room
 * left under a pids limit. workers() adapts the budget to a kind of work, workers_within() limits
 * it further by memory, and side_by_side() runs items on a pool of that size. A thread-local mark
 * tells pool threads from others, while two atomics hold the library pin and the leased total for
 * the whole process.
 */
#include "backend/base/gpu/cpu_budget.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "backend/base/clip/frame_store.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/memory_budget.h"

namespace tsy::cpu_budget {

namespace {

// The first two whole numbers of a file ("quota period" of cpu.max, a v1 count); "max"
// or anything else unreadable ends the list.
std::vector<std::int64_t> numbers_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::int64_t> out;
    // For "max 100000" the first read already fails, so the list is empty rather than holding the
    // period alone. A missing file gives an empty list too.
    for (long long v; out.size() < 2 && in >> v;) out.push_back(v);
    return out;
}

}  // namespace

std::optional<int> quota_cores() {
    // The tightest quota among the groups counts; a group without a usable quota is skipped, and
    // none at all gives nullopt.
    std::optional<double> least;
    for (const auto& [dir, version] : memory_budget::detail::controller_groups("cpu")) {
        double cores = 0;
        if (version == 2) {
            const std::vector<std::int64_t> v = numbers_of(dir / "cpu.max");
            if (v.size() < 2 || v[0] <= 0 || v[1] <= 0) continue;
            cores = static_cast<double>(v[0]) / static_cast<double>(v[1]);
        } else {
            const std::vector<std::int64_t> quota = numbers_of(dir / "cpu.cfs_quota_us");
            const std::vector<std::int64_t> period = numbers_of(dir / "cpu.cfs_period_us");
            // Version 1 writes a quota of -1 for no limit, which the sign test leaves out.
            if (quota.empty() || period.empty() || quota[0] <= 0 || period[0] <= 0) continue;
            cores = static_cast<double>(quota[0]) / static_cast<double>(period[0]);
        }
        if (!least || cores < *least) least = cores;
    }
    if (!least) return std::nullopt;
    // A part of a core counts as a whole one: 150000 over 100000 is 1.5 and gives 2. The small
    // subtraction keeps a quotient a hair above 3 from becoming 4.
    return std::max(1, static_cast<int>(std::ceil(*least - 1e-9)));
}

std::optional<std::int64_t> task_room() {
    std::optional<std::int64_t> least;
    for (const auto& [dir, version] : memory_budget::detail::controller_groups("pids")) {
        const std::vector<std::int64_t> limit = numbers_of(dir / "pids.max");
        if (limit.empty()) continue;  // "max", or no pids files at this level
        const std::vector<std::int64_t> current = numbers_of(dir / "pids.current");
        // The count can stand above a limit that was lowered later, so the room is held at 0. An
        // unreadable count is taken as 0 tasks.
        const std::int64_t room = std::max<std::int64_t>(0, limit[0] - (current.empty() ? 0 : current[0]));
        if (!least || room < *least) least = room;
    }
    return least;
}

std::int64_t task_refusals() {
    std::int64_t refused = 0;
    for (const auto& [dir, version] : memory_budget::detail::controller_groups("pids")) {
        std::ifstream in(dir / "pids.events");
        std::string key;
        // Each line is a key and a count, and the "max" counts are summed over the groups; a group
        // without the file adds nothing.
        for (std::int64_t count = 0; in >> key >> count;)
            if (key == "max") refused += count;
    }
    return refused;
}

std::string task_limit_words() {
    return " (a thread or process it needed could not start: the job's control group allows no more tasks, its "
           "pids.max is reached; give the job a larger task limit)";
}

int runnable_elsewhere() {
    // Stays -1 when the count cannot be read, and the answer is then 0.
    long long running = -1;
    {
        std::ifstream stat("/proc/stat");
        for (std::string key; stat >> key;) {
            if (key == "procs_running") {
                stat >> running;
                break;
            }
            stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
    }
    if (running < 0) return 0;
    // procs_running covers the whole machine, this process included, so its own threads in state R
    // are taken off: 6 running with 2 of them here gives 4.
    long long own = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream task(it->path() / "stat");
        std::string line;
        if (!std::getline(task, line)) continue;
        // The state follows the name in parentheses, which may itself hold any character.
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++own;
    }
    // The two counts are read at different moments, so the difference can fall below zero and is
    // held at 0.
    return static_cast<int>(std::max(0LL, running - own));
}

int usable_cores() {
    // hardware_concurrency() may answer 0 when it does not know, hence the floor of 1. With 32
    // hardware threads, an affinity mask of 16 and a quota of 6, the result is 6; a failed
    // affinity call leaves the count as it was.
    int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = std::min(cores, std::max(1, CPU_COUNT(&set)));
    if (const std::optional<int> quota = quota_cores()) cores = std::min(cores, *quota);
    return cores;
}

// Leaves a quarter of the room free, rounded down: 100 gives 75, 7 gives 6, and 3 stays 3.
std::int64_t engine_room(std::int64_t room) { return room - room / 4; }

int threads_in_room(int wanted, int pools) {
    // At least 1, because std::clamp needs an upper bound no smaller than its lower one. Even a
    // room of 0 therefore answers one thread.
    const std::int64_t most = std::max(1, wanted);
    const std::optional<std::int64_t> room = task_room();
    if (!room) return static_cast<int>(most);
    return static_cast<int>(
        std::clamp<std::int64_t>(engine_room(*room) / TASKS_PER_THREAD / std::max(1, pools), 1, most));
}

int engine_threads(const std::string& /*server*/) {
    // The cores are counted once: the count reads system files (tens of us), and every
    // request line to an engine server carries it. The room for new tasks under a pids
    // limit is read each time: other processes of the group take and give it back.
    static const int cores = usable_cores();
    // A quarter of the cores, and at least one, is left to other work: 16 cores give 12 threads, 2
    // give 1, and a single core still gives 1.
    const int kept = std::max(1, cores / 4);
    int n = std::max(1, cores - kept);
    if (const std::optional<std::int64_t> room = task_room())
        n = std::min<std::int64_t>(n, std::max<std::int64_t>(1, engine_room(*room) / TASKS_PER_THREAD));
    return n;
}

Json request_fields(const std::string& server) {
    Json fields = Json::object();
    fields["threads"] = engine_threads(server);
    return fields;
}

std::vector<std::pair<std::string, std::string>> host_env(const std::string& server) {
    // Asked once, so that all the settings below carry the same number even if the task room
    // changes meanwhile.
    const std::string n = std::to_string(engine_threads(server));
    return {
        {CPU_THREADS_SETTING_ENV, n},
        {"OMP_NUM_THREADS", n},
        // The team size alone bounds one parallel region: every thread that enters one
        // (a pool worker, a reader) gets a team of its own. The limit bounds them all
        // together, so that a pids limit sized for n threads is not run out of.
        {"OMP_THREAD_LIMIT", n},
        {"MKL_NUM_THREADS", n},
        {"OPENBLAS_NUM_THREADS", n},
        // Idle OpenMP workers sleep instead of spinning between one parallel loop and the
        // next: on a node shared with other jobs the spinning burns their cores.
        {"OMP_WAIT_POLICY", "passive"},
    };
}

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::ENGINE_PREPARE: return "ENGINE_PREPARE";
        case Kind::MEMATTE_PREPARE: return "MEMATTE_PREPARE";
        case Kind::ALPHA_MAP: return "ALPHA_MAP";
        case Kind::DIS_FLOW: return "DIS_FLOW";
        case Kind::SAM3_STAGE: return "SAM3_STAGE";
        case Kind::MEMATTE_PUBLISH: return "MEMATTE_PUBLISH";
        case Kind::VURO_VARED_MASK_LOAD: return "VURO_VARED_MASK_LOAD";
        case Kind::SUPPORT_CERTIFY: return "SUPPORT_CERTIFY";
        case Kind::MASK_SCAN: return "MASK_SCAN";
        case Kind::FRAME_RECODE: return "FRAME_RECODE";
        case Kind::MEMATTE_SOLVE: return "MEMATTE_SOLVE";
    }
    return "?";
}

std::optional<Kind> kind_from_name(std::string_view name) {
    // A kind missing from this list is not found by its name, so a new one needs an entry here as
    // well as in kind_name.
    for (Kind k : {Kind::SAM3_STAGE, Kind::ENGINE_PREPARE, Kind::MEMATTE_PREPARE, Kind::MEMATTE_PUBLISH,
                   Kind::ALPHA_MAP, Kind::DIS_FLOW, Kind::VURO_VARED_MASK_LOAD,
                   Kind::SUPPORT_CERTIFY, Kind::MASK_SCAN, Kind::FRAME_RECODE, Kind::MEMATTE_SOLVE})
        if (name == kind_name(k)) return k;
    return std::nullopt;
}

namespace {

// This process's own core budget: the count its parent gave it, else the engine share.
int own_threads() {
    if (const char* given = std::getenv(CPU_THREADS_SETTING_ENV)) {
        const std::string_view text(given);
        int n = 0;
        bool digits = !text.empty() && text.size() < 6;
        for (char c : text) {
            if (c < '0' || c > '9') { digits = false; break; }
            n = n * 10 + (c - '0');
        }
        // Texts such as "0", "+8" or " 8" are not taken, and the engine share stands in for them.
        if (digits && n > 0) return n;
    }
    return engine_threads("");
}

}  // namespace

int workers(Kind kind, std::optional<std::int64_t> total) {
    int n = own_threads();
    switch (kind) {
        case Kind::ENGINE_PREPARE:
        case Kind::ALPHA_MAP:
        case Kind::FRAME_RECODE: break;
        // The one kind that may go above the budget: with a budget of 12 on 16 usable cores and no
        // pids limit it gets 16.
        case Kind::MEMATTE_SOLVE: n = std::max(n, threads_in_room(usable_cores())); break;
        case Kind::MEMATTE_PREPARE:
        case Kind::DIS_FLOW:
        case Kind::VURO_VARED_MASK_LOAD:
        case Kind::SUPPORT_CERTIFY:
        case Kind::MASK_SCAN: n = std::min(n, 8); break;
        case Kind::SAM3_STAGE: n = std::min(n, 8); break;
        case Kind::MEMATTE_PUBLISH: n = std::min(n, 4); break;
    }
    // No more workers than items; a total of 0 still ends as 1 through the last line.
    if (total && *total < n) n = static_cast<int>(*total);
    return std::max(1, n);
}

int workers_within(Kind kind, std::int64_t bytes_each, int held_per_worker, std::optional<std::int64_t> total) {
    const int n = workers(kind, total);
    const int held = std::max(1, held_per_worker);
    // The memory question is asked for all items held at once, then turned back into workers: 8
    // workers holding 3 each ask for 24, and an answer of 10 gives 3 workers.
    return std::max(1, memory_budget::fitting(bytes_each, n * held, frame_store::BUDGET_PERCENT) / held);
}

namespace {
// Set on a pool's own threads by pool_initializer and empty on other threads.
thread_local std::optional<Kind> t_worker_kind;
std::atomic<bool> g_pinned{false};
std::atomic<int> g_leased{0};
}  // namespace

std::function<void()> pool_initializer(Kind kind) {
    // Has to run on the worker itself, since it marks whichever thread calls it; nothing here
    // takes the mark off again.
    return [kind] { t_worker_kind = kind; };
}

std::optional<Kind> worker_kind() { return t_worker_kind; }

void side_by_side(Kind kind, std::size_t count, const std::function<void(std::size_t)>& make) {
    // A call from a marked pool thread runs serially, so that pools do not multiply: 8 workers
    // opening 8 threads each would make 64.
    const int n = count < 2 || worker_kind() ? 1 : workers(kind, static_cast<std::int64_t>(count));
    if (n < 2) {
        for (std::size_t i = 0; i < count; ++i) make(i);
        return;
    }
    worker_pool::WorkerPool pool(static_cast<std::size_t>(n), kind_name(kind), pool_initializer(kind));
    // The bound equals the count, so all items are queued without waiting for earlier ones. `make`
    // runs on several threads at once and must allow that for different indexes; its first failure
    // in index order is raised here.
    worker_pool::run_in_order(pool, 0, count, count, make, [](std::size_t) {});
}

void pin_library_threads() {
    // OpenCV then runs its parallel loops on the calling thread alone, and size_library_threads
    // leaves that setting as it is from here on.
    cv::setNumThreads(1);
    g_pinned.store(true);
}

bool library_threads_pinned() { return g_pinned.load(); }

void size_library_threads() {
    if (!library_threads_pinned()) cv::setNumThreads(workers(Kind::ALPHA_MAP));
}

Lease::Lease(Kind kind, std::optional<std::int64_t> total) : kind_(kind), workers_(cpu_budget::workers(kind, total)) {
    g_leased.fetch_add(workers_);
}

// Gives back the stored number instead of asking workers() again, whose answer may have changed
// since the lease was taken.
Lease::~Lease() { g_leased.fetch_sub(workers_); }

int leased() { return g_leased.load(); }

}  // namespace tsy::cpu_budget
