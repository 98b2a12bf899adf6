#pragma once
// How the machine's CPU cores are shared between the application's own work and its
// engine server children. An engine host learns its share twice: as environment
// variables when it starts (host_env), so that the numeric libraries it loads size their
// thread pools from the first call, and with every request (request_fields), so that a
// server can size the pools of the next job.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::cpu_budget {

// The variable that carries an engine child's CPU thread count. The budget's value always
// wins over an inherited or caller-given one; the other variables of host_env do not.
inline constexpr const char* CPU_THREADS_SETTING_ENV = "TESSALY_CPU_THREADS";

// The cores this process may use: the machine's, at most those of its CPU affinity
// (sched_getaffinity) and the CPU quota of its control groups (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up), at least one.
int usable_cores();
// The least CPU quota of the process's control groups in whole cores (rounded up), or
// none where no group sets one.
std::optional<int> quota_cores();
// How many more tasks (threads or processes) the pids limit of the process's control
// groups lets start now (pids.max less pids.current, the least of the chain), or none
// where no group limits them.
std::optional<std::int64_t> task_room();
// How many times the pids limits of the process's control groups have refused a task
// (their pids.events "max", summed over the chain): 0 where none limits them. A rise over
// a piece of work says a thread or a process it needed could not start.
std::int64_t task_refusals();
// What a failure that came while a task was refused adds to its words: " (a thread or
// process it needed could not start: the job's control group allows no more tasks, its
// pids.max is reached; give the job a larger task limit)".
std::string task_limit_words();

// Threads runnable now on the machine that are not this process's own (the kernel's
// procs_running less this process's threads in state R), 0 where that cannot be read: how
// much other work the cores are shared with at this moment.
int runnable_elsewhere();

// A thread count n of the budget makes about this many threads in a process that sizes
// its pools from it (the preparation pool, the numeric library's pool, the image
// library's pool, a publish pool): under a pids limit each budgeted thread takes this
// much of the room.
inline constexpr int TASKS_PER_THREAD = 4;

// The part of a pids room of `room` tasks an engine server's pools may take: the room less
// the quarter the application keeps for itself. The application starts tasks of its own
// after its engine has sized its pools (the readers of the engine's pipes, the preview and
// publish pools), and they come out of the same limit.
std::int64_t engine_room(std::int64_t room);

// Threads for each of `pools` pools a piece of work starts now beside what runs already:
// `wanted` (at least one), under a pids limit at most its share of the room left now
// (engine_room of task_room, over TASKS_PER_THREAD, over the pools: the application's
// threads that come later take from the same room), never fewer than one.
int threads_in_room(int wanted, int pools = 1);

// Threads one engine server may use: the cores this process may use (usable_cores) less
// the share the application keeps for itself (a quarter of them, at least one); under a
// pids limit at most engine_room of its room now over TASKS_PER_THREAD; never fewer than one.
int engine_threads(const std::string& server);

// The request line's "cpu" object for the server's next job: {"threads": n}.
Json request_fields(const std::string& server);

// Environment variables for the child of `server`, in this order: CPU_THREADS_SETTING_ENV,
// then the thread count of the OpenMP pool, the limit of OpenMP threads in the whole
// process, and the thread counts of the MKL and OpenBLAS pools, all set to
// engine_threads(server), then OpenMP's wait policy "passive" (idle workers sleep).
std::vector<std::pair<std::string, std::string>> host_env(const std::string& server);

// The kinds of work pool a process runs on its own cores.
enum class Kind {
    ENGINE_PREPARE,   // a matting engine's per-frame CPU work ahead of its model
    MEMATTE_PREPARE,  // the MEMatte engine's per-frame trimaps and crops
    ALPHA_MAP,        // per-frame alpha arithmetic (pastes, merges, recovers)
    DIS_FLOW,         // optical flow between frame pairs
    SAM3_STAGE,  // the segmentation server's staging of cropped frames (decode, cut, encode)
    MEMATTE_PUBLISH,  // the matting host's MEMatte alpha frames (seam, merge, 16-bit encode)
    VURO_VARED_MASK_LOAD,  // the matting pipeline's reads of a layer's masks for planning
    SUPPORT_CERTIFY,  // a track's check of support sidecars against the masks on disk (decode, digest)
    MASK_SCAN,  // the matting pipeline's per-frame trimap-mark work (maps, skip tests, probes)
    FRAME_RECODE,  // an import's recode of stills and frames into the clip's master and mirror
    MEMATTE_SOLVE,  // the MEMatte engine's frames solved side by side, one a worker
};

// The kind's name as code and settings spell it ("SAM3_STAGE", "ENGINE_PREPARE", ...).
const char* kind_name(Kind kind);
// The kind of that name, or none.
std::optional<Kind> kind_from_name(std::string_view name);

// Worker threads for a pool of `kind`, at least one. The cores this process may use are
// its budget in CPU_THREADS_SETTING_ENV when that holds a positive whole number (an engine
// child started with host_env), else engine_threads(""). SAM3_STAGE takes those cores, at
// most 8 (image encodes stop gaining beyond that while the model's own loader reads the
// frames); MEMATTE_PUBLISH at most 4 (the solves want the rest); MEMATTE_SOLVE every core
// the process may use (usable_cores, under a pids limit threads_in_room of them), the
// application's share among them, and never fewer than the budget: the application only
// waits for the frames while its host solves them, and on a machine shared with other
// busy work the kernel gives a process its share of the cores by its runnable threads,
// so a pool narrower than the cores takes less than the machine would give it;
// `total`, the number of items the pool will get, caps the count as well.
int workers(Kind kind, std::optional<std::int64_t> total = std::nullopt);
// Workers for a pool of `kind` whose items take `bytes_each` of host memory each while
// the pool holds them (`held_per_worker` items a worker: the one it works on and those
// waiting for it): workers(kind, total), at most as many as the memory an in-memory cache
// may take now (frame_store::budget_bytes) holds, at least one.
int workers_within(Kind kind, std::int64_t bytes_each, int held_per_worker = 1,
                   std::optional<std::int64_t> total = std::nullopt);
// (ENGINE_PREPARE, ALPHA_MAP and FRAME_RECODE take all of the budget, MEMATTE_PREPARE, DIS_FLOW,
// VURO_VARED_MASK_LOAD, MASK_SCAN and SUPPORT_CERTIFY at most 8: beyond that the work is
// bound by the disk.)

// What each worker thread of a pool of `kind` runs first: it names the thread's kind for
// worker_kind(), so that work on the thread knows it must not fan out further.
std::function<void()> pool_initializer(Kind kind);
// The kind of pool the calling thread works in, or none outside such a pool.
std::optional<Kind> worker_kind();

// Runs make(i) for every i of [0, count) on a pool of workers(kind, count) threads of that
// kind, or on the calling thread when that is one thread or the caller is itself a pool's
// worker (it must not fan out further). The first failure in the order of i is raised
// once no item is being made any more.
void side_by_side(Kind kind, std::size_t count, const std::function<void(std::size_t)>& make);

// Pins the image library's own thread pool to one thread, for a process whose pools
// already run one task per core (nested pools would oversubscribe the cores).
void pin_library_threads();
// Sizes the image library's own thread pool to this process's budget (workers of
// ALPHA_MAP), unless it is pinned: left alone it takes every core of the machine, beyond
// the CPU quota and the pids room the budget follows. Every program calls it as it
// starts (the application, the job server, the engine servers).
void size_library_threads();
// Whether pin_library_threads ran in this process.
bool library_threads_pinned();

// A grant of `count` cores of this process's budget for one piece of work, given back
// when the lease ends. Leases are counted, so a report can say what is out; the count is
// never refused (the budget is a sizing rule, not a lock).
class Lease {
public:
    Lease(Kind kind, std::optional<std::int64_t> total = std::nullopt);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    int workers() const { return workers_; }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
    int workers_;
};
// A lease of workers(kind, total) cores.
inline Lease lease(Kind kind, std::optional<std::int64_t> total = std::nullopt) { return Lease(kind, total); }
// Cores out on leases now.
int leased();

}  // namespace tsy::cpu_budget
