#pragma once
// The farm task runner's pieces: the worker config, the job's progress file, the cached
// back-end service of one GPU worker, and the run of one task.
//
// Progress and cancel travel through files beside the task file, so the farm back end
// reads and steers a running task without talking to the job server:
//   "progress.json"  replaced whole (temporary file and rename) on every report;
//   "cancel"         its appearance asks the task to stop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "cli/farm_task/task_schema.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::service {
class RuzevuzidService;
}

namespace tsy::farm_task {

using task_schema::FarmTask;
using task_schema::TaskResult;

inline constexpr std::string_view PROGRESS_NAME = "progress.json";
inline constexpr std::string_view CANCEL_NAME = "cancel";

// --- Worker config ---------------------------------------------------------------------

// Folders for the paths contract. A models folder becomes the process's
// TESSALY_MODELS_PATH while the task runs (other tasks with another folder wait; without
// one the task runs with the server's own); a projects folder is where a task's relative
// project path is found (the paths contract's projects folder without one).
struct WorkerConfig {
    std::optional<std::filesystem::path> models_dir{};
    std::optional<std::filesystem::path> projects_dir{};
};

// Worker configs above this size are refused unread.
inline constexpr std::uintmax_t MAX_WORKER_CONFIG_BYTES = 1024 * 1024;

// No path: an empty config. A path: a JSON object whose optional "models_dir" and
// "projects_dir" are non-empty texts; another key, another type, a file that is not a
// JSON object, or one that is no small regular file (small_file::read_small_file) raises
// ValueError naming the file (an unreadable file raises its filesystem_error).
WorkerConfig _load_worker_config(const std::optional<std::string>& path);

// --- Progress -------------------------------------------------------------------------

struct ProgressState {
    std::string task_id{};
    // "running", then "completed", "cancelled" or "failed".
    std::string state = "running";
    std::int64_t current = 0;
    std::int64_t total = 0;
    std::string stage{};
    std::string message{};
    double elapsed_sec = 0.0;
};

class FileProgressReporter {
public:
    // The files beside `task_file`; nothing is written yet.
    explicit FileProgressReporter(const std::filesystem::path& task_file);
    // The same, the progress file written and the cancel file looked for through `folder`,
    // the task file's folder as the run held it at its start (by path while it is not
    // open): a folder moved aside and its name linked elsewhere meanwhile gets no progress
    // written elsewhere, and no cancel file of elsewhere stops the run.
    FileProgressReporter(const std::filesystem::path& task_file, held_folder::HeldFolder folder);

    const std::filesystem::path& progress_path() const { return progress_path_; }
    const std::filesystem::path& cancel_path() const { return cancel_path_; }

    // Replaces the progress file with {"task_id", "state", "current", "total", "stage",
    // "message", "elapsed_sec"}. Reports may come from any thread. A failed write is
    // logged and never reaches the task: progress is for watching, not for the result.
    void report(const ProgressState& state);
    // Changes the last state reported and writes it, under the reporter's lock.
    void update(const std::function<void(ProgressState&)>& change);
    // The last state reported.
    ProgressState last() const;
    // Whether the cancel file stands beside the task file, every task of the process was
    // asked to stop (request_stop_all), or the run no longer holds its job.
    bool cancel_requested() const;

    // For a run that may lose its job while it runs (a farm session whose claim another
    // session took over while this one stood frozen): `held` answers whether the run may
    // still write for the job; with `fresh` false an answer of the last moments may do.
    // Once the run has lost its job, no progress file is written for it any more and it
    // counts as asked to stop. Set before the run starts.
    using HoldCheck = std::function<bool(bool fresh)>;
    void set_hold(HoldCheck held) { hold_ = std::move(held); }
    // Whether the run still holds its job; always true without a hold check.
    bool still_held(bool fresh = true) const { return !hold_ || hold_(fresh); }

private:
    std::filesystem::path progress_path_;
    std::filesystem::path cancel_path_;
    held_folder::HeldFolder folder_;
    mutable std::mutex mutex_;
    ProgressState last_{};
    HoldCheck hold_{};
};

// --- Service cache --------------------------------------------------------------------

// The back-end service of one GPU worker: made on first use and kept for the worker's
// later tasks, so consecutive jobs skip the back end's start-up and keep their engines
// loaded. One worker uses it alone; nothing here takes a lock.
class ServiceCache {
public:
    using Factory = std::function<std::unique_ptr<service::RuzevuzidService>()>;

    ServiceCache();
    explicit ServiceCache(int gpu_index);
    ~ServiceCache();
    ServiceCache(const ServiceCache&) = delete;
    ServiceCache& operator=(const ServiceCache&) = delete;

    // The GPU index the cache was built with; none for the single worker of a node.
    const std::optional<int> _gpu_index;
    // The index as log lines show it ("0", "None").
    std::string gpu_text() const;

    // The service, made on the first call.
    service::RuzevuzidService& service();
    // The service for a task run under `settings` (the worker settings in force, as a
    // text): one made under other settings is torn down first and made afresh.
    service::RuzevuzidService& service_for(const std::string& settings);
    bool has_service() const { return service_ != nullptr; }
    // Before a task of `kind` (a job type, "sam3_track") on a node whose control group
    // leaves less room than the host has: the engines a task of another kind left loaded are unloaded, so that
    // their servers give back the memory of the node that this task was sized for; a task
    // of the same kind finds them loaded.
    void engines_for(std::string_view kind);
    // Unloads the service's engines and drops it; the next task makes a new one. Does
    // nothing without a service.
    void teardown();
    // After each task: hands back to the system the memory the task's work freed in this
    // process and its allocator kept (its threads' heaps, the pools it let go), so that the
    // next task, and every engine server it starts, meets the room the node was sized for
    // rather than the room left beside what the last one took.
    void after_task();

    // What makes the service (the plain service by default); for tests.
    void set_factory(Factory factory) { factory_ = std::move(factory); }

private:
    Factory factory_;
    std::unique_ptr<service::RuzevuzidService> service_;
    std::optional<std::string> made_for_;
    std::optional<std::string> last_kind_;
};

// --- Task kinds and the run -----------------------------------------------------------

using TaskRunner = std::function<TaskResult(const FarmTask& task, const WorkerConfig& config,
                                            FileProgressReporter& reporter, ServiceCache& cache)>;

// A task type besides "pipeline_job": the check of its keys (see task_schema) and its run.
// Meant for process start, before any thread runs a task.
void register_task_kind(const std::string& task_type, task_schema::TaskTypeCheck check, TaskRunner run);

// Runs one task. A "pipeline_job" opens the project, scans its clip, reads its session
// and runs a GPUJob of the task's kind through the job dispatch on the cached service,
// with the cancel file as the job's cancel source; a cancel seen while it runs also asks
// the service to abort the kind's engine child. Every failure of the job itself (the
// project, the dispatch, the pipeline) ends in a failed result, and a job asked to stop
// counts as cancelled whatever ended it. The progress file is written at the start, on
// the job's reports and at the end. Other task types run their registered runner, whose
// failures pass to the caller.
TaskResult execute_task(const FarmTask& task, const WorkerConfig& config, FileProgressReporter& reporter,
                        ServiceCache& service_cache);

// The project folder a task writes, absolute: a pipeline job's project (found as its run
// finds it), or the "project" text of another kind's task; none when it names none. A
// relative project path that would leave the projects folder raises ValueError.
std::optional<std::filesystem::path> project_of(const FarmTask& task, const WorkerConfig& config);

// Asks every task of the process, running or yet to start, to stop as if its cancel file
// had appeared (the server stopping on a signal). It cannot be taken back.
void request_stop_all();
bool stop_all_requested();

// Keeps the process from showing crash dialogs; Linux shows none, so it does nothing.
void no_crash_dialogs();

namespace detail {

// The models folder lives in the process environment, where the paths contract and the
// engine children read it, so a request's own folder holds for the whole process while
// its task runs. Tasks that want the same folder run side by side; one that wants another
// waits until none runs. Tasks are let in in the order they came: once one waits for
// another folder, later ones for the folder in force wait behind it. When the last task
// leaves, the server's own value comes back, so a request without a models folder never
// runs with another request's.
class ModelsFolderGate {
public:
    // Waits until the process may run with `wanted` (none: the server's own folder), sets
    // it and counts the caller in. The folder in force is returned. `cancelled` is asked
    // while the caller waits; when it says yes, JobCancelledError.
    std::optional<std::string> enter(const std::optional<std::string>& wanted, const std::function<bool()>& cancelled);
    void leave();
    // How many tasks wait to be let in.
    std::size_t waiting();

private:
    static std::optional<std::string> env_value(const std::string& name);
    std::optional<std::string> effective(const std::optional<std::string>& wanted) const {
        return wanted ? wanted : own_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int users_ = 0;
    unsigned long long next_ticket_ = 0;
    std::set<unsigned long long> waiting_;
    std::optional<std::string> own_;       // the server's value, while tasks run
    std::optional<std::string> in_force_;  // the value the running tasks have
    // A request's own folder outranks the node's settings files too, not only its
    // TESSALY_MODELS_PATH: held while the tasks that want it run.
    std::optional<tsy_paths::ModelsDirHold> request_hold_;
};

// The process's one gate.
ModelsFolderGate& models_gate();

}  // namespace detail

}  // namespace tsy::farm_task
