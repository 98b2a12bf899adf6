#include "cli/farm_task/farm_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/gpu/road_fit.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/project/project_file.h"
#include "backend/service/job_run.h"
#include "backend/service/service.h"
#include "backend/service/submit_defaults.h"
#include "backend/workline/job.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::farm_task {

namespace fs = std::filesystem;
namespace wl = workline;

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("cli.farm_task");
    return logger;
}

// --- Task kinds -------------------------------------------------------------------------

std::mutex& runners_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, TaskRunner>& runners() {
    static std::map<std::string, TaskRunner> kinds;
    return kinds;
}

// --- Worker config ----------------------------------------------------------------------

std::optional<fs::path> folder_key(const Json& doc, const std::string& where, std::string_view key) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (!it->is_string() || it->get<std::string>().empty())
        throw ValueError(where + ": \"" + std::string(key) + "\" must be a non-empty string");
    return fs::path(it->get<std::string>());
}

}  // namespace

namespace detail {

std::optional<std::string> ModelsFolderGate::enter(const std::optional<std::string>& wanted,
                                                   const std::function<bool()>& cancelled) {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long long ticket = next_ticket_++;
    waiting_.insert(ticket);
    for (;;) {
        // Nobody who came earlier still waits: first come, first served, so that a task
        // for another folder is not starved by a stream of tasks for the one in force.
        const bool first = *waiting_.begin() == ticket;
        if (first && (users_ == 0 || effective(wanted) == in_force_)) break;
        if (cancelled()) {
            waiting_.erase(ticket);
            lock.unlock();
            changed_.notify_all();
            throw JobCancelledError("Job cancelled while waiting for another models folder's tasks");
        }
        changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    waiting_.erase(ticket);
    if (users_ == 0) {
        const std::string name(tsy_paths::ENV_MODELS);
        own_ = env_value(name);
        in_force_ = effective(wanted);
        if (in_force_ != own_) {
            ::setenv(name.c_str(), in_force_->c_str(), 1);
            log().info("worker config: %s set to %s", name, *in_force_);
        }
        if (wanted) request_hold_.emplace(fs::path(*wanted));
    }
    ++users_;
    const std::optional<std::string> folder = in_force_;
    lock.unlock();
    changed_.notify_all();  // the next in line may share the folder
    return folder;
}

void ModelsFolderGate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ == 0) request_hold_.reset();
        if (users_ == 0 && in_force_ != own_) {
            const std::string name(tsy_paths::ENV_MODELS);
            if (own_) ::setenv(name.c_str(), own_->c_str(), 1);
            else ::unsetenv(name.c_str());
            in_force_ = own_;
        }
    }
    changed_.notify_all();
}

std::size_t ModelsFolderGate::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

std::optional<std::string> ModelsFolderGate::env_value(const std::string& name) {
    const char* now = std::getenv(name.c_str());
    return now ? std::optional<std::string>(now) : std::nullopt;
}

ModelsFolderGate& models_gate() {
    static ModelsFolderGate* gate = new ModelsFolderGate();  // never destroyed: workers outlive exit
    return *gate;
}

}  // namespace detail

namespace {

using detail::models_gate;

// A task's hold on the models folder it runs with.
class ModelsFolderHold {
public:
    ModelsFolderHold(const WorkerConfig& config, const std::function<bool()>& cancelled)
        : folder_(models_gate().enter(config.models_dir ? std::optional<std::string>(config.models_dir->string())
                                                        : std::nullopt,
                                      cancelled)) {}
    ~ModelsFolderHold() { models_gate().leave(); }
    ModelsFolderHold(const ModelsFolderHold&) = delete;
    ModelsFolderHold& operator=(const ModelsFolderHold&) = delete;

    // The models folder in force ("" for none), which the service must have been made with.
    std::string settings() const { return folder_ ? "models_dir=" + *folder_ : std::string(); }

private:
    std::optional<std::string> folder_;
};

// A relative project path is found in the projects folder and may not leave it.
fs::path resolve_project(const FarmTask& task, const WorkerConfig& config) {
    const fs::path given(task.project);
    if (given.is_absolute()) return given;
    for (const fs::path& part : given)
        if (part == "..")
            throw ValueError("task " + task.task_id + ": the relative project path " + values::repr(task.project) +
                             " may not leave the projects folder");
    const fs::path base = config.projects_dir ? *config.projects_dir : tsy_paths::projects_dir(project::app_root());
    return base / given;
}

// Watches the cancel file while a job runs. The job's own cancel checks come between its
// steps; an engine child may take long to reach the next one, so a cancel seen here also
// runs the abort that ends the child's current work at once.
class CancelWatch {
public:
    explicit CancelWatch(const FileProgressReporter& reporter) : reporter_(reporter) {}
    ~CancelWatch() { stop(); }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // True once the cancel file was seen; cheap enough for every cancel check.
    bool seen() {
        if (seen_.load()) return true;
        if (!reporter_.cancel_requested()) return false;
        if (!seen_.exchange(true)) {
            // Whoever sees it first, the watching thread runs the abort without delay.
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
        return true;
    }

    // Starts watching; `on_cancel` runs once, on the watching thread, when a cancel is
    // seen (at the latest when the watch stops). It must not throw.
    void start(std::function<void()> on_cancel) {
        on_cancel_ = std::move(on_cancel);
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "farm-cancel");
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_) {
                lock.unlock();
                const bool now = seen();
                lock.lock();
                if (now) break;
                wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_ || seen_.load(); });
            }
            lock.unlock();
            abort_once();
        });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void abort_once() {
        if (seen_.load() && on_cancel_ && !aborted_.exchange(true)) on_cancel_();
    }

    const FileProgressReporter& reporter_;
    std::atomic<bool> seen_{false};
    std::atomic<bool> aborted_{false};
    std::function<void()> on_cancel_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TaskResult run_pipeline_task(const FarmTask& task, const WorkerConfig& config, FileProgressReporter& reporter,
                             ServiceCache& cache) {
    const auto t0 = std::chrono::steady_clock::now();
    TaskResult result{.task_id = task.task_id};
    reporter.report({.task_id = task.task_id, .state = "running", .stage = "starting"});

    const wl::JobType kind = wl::job_type_of(task.job_type);
    wl::JobPtr job;
    std::optional<ModelsFolderHold> models;
    CancelWatch watch(reporter);
    std::optional<service::JobProject> project;
    service::JobEnd end;
    try {
        models.emplace(config, [&watch] { return watch.seen(); });
        // A service (and the engine children it keeps) made under another request's
        // settings is not this request's: it is made afresh.
        service::RuzevuzidService& svc = cache.service_for(models->settings());
        cache.engines_for(wl::value(kind));
        // Absolute from here on: the job hands paths under it to its server children.
        const fs::path project_dir = fs::absolute(resolve_project(task, config)).lexically_normal();
        reporter.update([&](ProgressState& s) { s.stage = "opening project"; });
        project.emplace(service::JobProject::open(project_dir));

        // The farm back end writes a request as the application's own job form would, less
        // what the application's submitter fills in itself.
        const bool layered = project->session() && !project->session()->layers.empty();
        job = wl::GPUJob::make(kind, project->clip().name,
                               {.params = service::with_submit_defaults(kind, task.params, layered)});
        watch.start([job, &svc, kind] {
            job->request_cancel(wl::CANCEL_BY_USER);
            try {
                svc.abort_active_engine(kind);
            } catch (const std::exception& e) {
                log().warning("abort of the %s engine after a cancel failed: %s", std::string(wl::value(kind)),
                              describe_exception(e));
            }
        });
        const service::JobHooks hooks{
            .on_status =
                [&](const std::string& text) {
                    reporter.update([&](ProgressState& s) {
                        s.message = text;
                        s.elapsed_sec = seconds_since(t0);
                    });
                },
            .on_warning =
                [&](const std::string& text) {
                    log().warning("task %s: %s", task.task_id, text);
                    reporter.update([&](ProgressState& s) { s.message = "warning: " + text; });
                },
            .on_progress =
                [&](const progress::ProgressReport& r) {
                    reporter.update([&](ProgressState& s) {
                        s.current = r.current;
                        s.total = r.total;
                        if (!r.stage.empty()) s.stage = r.stage;
                        s.elapsed_sec = seconds_since(t0);
                    });
                },
            .cancelled = [&watch] { return watch.seen(); },
            .on_start =
                [&] {
                    reporter.update([&](ProgressState& s) { s.stage = std::string(wl::value(kind)); });
                    job->set_status(wl::JobStatus::RUNNING);
                    job->set_started_at(wl::wall_time());
                },
        };
        end = service::run_job(svc, *job, *project, hooks);
    } catch (const std::exception& e) {
        end = service::job_end_of(e);
    }
    switch (end.state) {
        case service::JobEnd::State::RAN:
            // The job reached its end after the cancel: what it wrote may be partial.
            if (watch.seen()) {
                result.cancelled = true;
                result.error = "cancelled";
            } else {
                result.success = true;
            }
            break;
        case service::JobEnd::State::SUPERSEDED:
        case service::JobEnd::State::CANCELLED:
            result.cancelled = true;
            result.error = end.error;
            break;
        case service::JobEnd::State::FAILED:
            // A job asked to stop often ends in the failure of its aborted engine request.
            result.cancelled = watch.seen();
            result.error = end.error;
            result.held_elsewhere = end.held_elsewhere && !result.cancelled;
            break;
    }
    watch.stop();
    // A run that lost its job while it ran puts nothing into the project: the run that
    // took the job over writes it now.
    if (project && !reporter.still_held(true)) {
        log().warning("task %s: the job was taken over while it ran; its session is not written back to %s",
                      task.task_id, project->project_dir().string());
        result.success = false;
        result.cancelled = true;
        result.error = "the job was taken over by another run";
        project.reset();
    }
    if (project) {
        if (const std::optional<std::string> failed = project->put_session_back()) {
            log().error("task %s: %s", task.task_id, *failed);
            result.success = false;
            result.error = result.error ? *result.error + "; " + *failed : *failed;
        }
    }
    result.elapsed_sec = seconds_since(t0);

    const std::string state = result.success ? "completed" : result.cancelled ? "cancelled" : "failed";
    if (job) {
        job->set_status(result.success     ? wl::JobStatus::COMPLETED
                        : result.cancelled ? wl::JobStatus::CANCELLED
                                           : wl::JobStatus::FAILED);
        job->set_error_message(result.error);
        job->set_finished_at(wl::wall_time());
    }
    reporter.update([&](ProgressState& s) {
        s.state = state;
        s.message = result.error.value_or("");
        s.elapsed_sec = result.elapsed_sec;
    });
    log().info("task %s (%s): %s in %.1fs%s", task.task_id, task.job_type, state, result.elapsed_sec,
               result.error ? " -- " + *result.error : std::string());
    return result;
}

}  // namespace

// --- Worker config ----------------------------------------------------------------------

WorkerConfig _load_worker_config(const std::optional<std::string>& path) {
    if (!path) return {};
    const std::string where = "worker config " + *path;
    const std::string bytes = task_schema::read_small_file(*path, MAX_WORKER_CONFIG_BYTES, true, "worker config");
    Json doc;
    try {
        doc = task_schema::parse_utf8_json(bytes);
    } catch (const Error& e) {
        throw ValueError(where + " cannot be read as JSON: " + e.what());
    }
    if (!doc.is_object()) throw ValueError(where + " does not hold a JSON object");
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "models_dir" && it.key() != "projects_dir")
            throw ValueError(where + ": unknown key \"" + it.key() + "\"");
    return {.models_dir = folder_key(doc, where, "models_dir"), .projects_dir = folder_key(doc, where, "projects_dir")};
}

// --- Progress -----------------------------------------------------------------------------

FileProgressReporter::FileProgressReporter(const fs::path& task_file)
    : progress_path_(task_file.parent_path() / PROGRESS_NAME), cancel_path_(task_file.parent_path() / CANCEL_NAME) {}

FileProgressReporter::FileProgressReporter(const fs::path& task_file, held_folder::HeldFolder folder)
    : FileProgressReporter(task_file) {
    folder_ = std::move(folder);
}

void FileProgressReporter::report(const ProgressState& state) {
    update([&](ProgressState& s) { s = state; });
}

void FileProgressReporter::update(const std::function<void(ProgressState&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(last_);
    Json doc = Json::object();
    doc["task_id"] = last_.task_id;
    doc["state"] = last_.state;
    doc["current"] = last_.current;
    doc["total"] = last_.total;
    doc["stage"] = last_.stage;
    doc["message"] = last_.message;
    doc["elapsed_sec"] = values::round_to(last_.elapsed_sec, 3);
    // A run that lost its job writes nothing more into its folder: another run owns it now.
    // Asked again once the new file is whole, right before it replaces the old one: a run
    // that stood still while it wrote (a frozen host, a flush held up) may have lost the
    // job meanwhile, and its file would land over what the run that took the job wrote.
    if (!still_held(true)) return;
    struct Lost {};
    try {
        if (folder_.is_open())
            folder_.write_bytes(PROGRESS_NAME, json::dumps(doc), true, [this] {
                if (!still_held(true)) throw Lost{};
            });
        else
            atomic_io::write_text(progress_path_, json::dumps(doc));
    } catch (const Lost&) {
    } catch (const std::exception& e) {
        log().warning("cannot write the progress file %s: %s", progress_path_.string(), describe_exception(e));
    }
}

ProgressState FileProgressReporter::last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

namespace {
std::atomic<bool>& stop_all_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace

void request_stop_all() { stop_all_flag().store(true); }
bool stop_all_requested() { return stop_all_flag().load(); }

bool FileProgressReporter::cancel_requested() const {
    if (stop_all_requested()) return true;
    if (folder_.is_open()) {
        struct stat st {};
        if (::fstatat(folder_.fd(), std::string(CANCEL_NAME).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    } else {
        std::error_code ec;
        if (fs::symlink_status(cancel_path_, ec).type() != fs::file_type::not_found && !ec) return true;
    }
    return !still_held(false);
}

// --- Service cache ----------------------------------------------------------------------

ServiceCache::ServiceCache() : _gpu_index(std::nullopt) {}
ServiceCache::ServiceCache(int gpu_index) : _gpu_index(gpu_index) {}
ServiceCache::~ServiceCache() = default;

std::string ServiceCache::gpu_text() const { return _gpu_index ? std::to_string(*_gpu_index) : "None"; }

service::RuzevuzidService& ServiceCache::service_for(const std::string& settings) {
    // A service made outside any task's settings (service()) is taken for these.
    if (service_ && made_for_ && *made_for_ != settings) {
        log().info("service on gpu=%s was made for other worker settings; making it afresh", gpu_text());
        teardown();
    }
    service::RuzevuzidService& made = service();
    made_for_ = settings;
    return made;
}

service::RuzevuzidService& ServiceCache::service() {
    if (!service_) {
        made_for_.reset();
        service_ = factory_ ? factory_() : std::make_unique<service::RuzevuzidService>();
        if (!service_) throw ValueError("the service factory made no service");
        log().info("service made for gpu=%s", gpu_text());
    }
    return *service_;
}

void ServiceCache::engines_for(std::string_view kind) {
    // Only a node whose control group leaves less room than the host has gives them back:
    // elsewhere the host's memory has room for them beside the next task, and a later task
    // of their kind starts sooner.
    const auto limited = [] {
        const std::optional<memory_budget::GroupLimit> group = memory_budget::group_limit();
        const std::optional<std::int64_t> host = memory_budget::host_available();
        return group && (!host || group->room() < *host);
    };
    if (service_ && last_kind_ && *last_kind_ != kind && limited()) {
        if (service_->unload_engines())
            log().info("engines of the %s task on gpu=%s unloaded for the %s task", *last_kind_, gpu_text(),
                       std::string(kind));
        else
            log().warning("the engines of the %s task on gpu=%s stay loaded: the GPU lock stayed busy", *last_kind_,
                          gpu_text());
    }
    last_kind_ = std::string(kind);
}

void ServiceCache::teardown() {
    if (!service_) return;
    if (!service_->unload_engines())
        log().warning("teardown on gpu=%s: the GPU lock stayed busy; dropping the service with its engines",
                      gpu_text());
    service_.reset();
    log().info("service dropped on gpu=%s", gpu_text());
}

void ServiceCache::after_task() {
    const std::optional<road_fit::ProcessMemory> before = road_fit::process_memory();
    // The masks a track's publishing kept serve only that track's own frames.
    mask_publish::forget_kept_pictures();
    road_fit::give_back_freed();
    const std::optional<road_fit::ProcessMemory> after = road_fit::process_memory();
    std::string status;
    {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("RssAnon") || line.starts_with("RssFile")) status += " " + line;
    }
    if (before && after)
        log().info("after the task on gpu=%s: %lld MB resident, %lld MB given back;%s", gpu_text(),
                   static_cast<long long>(after->resident >> 20),
                   static_cast<long long>(std::max<std::int64_t>(0, before->resident - after->resident) >> 20), status);
}

// --- Task kinds and the run -------------------------------------------------------------

void register_task_kind(const std::string& task_type, task_schema::TaskTypeCheck check, TaskRunner run) {
    task_schema::register_task_type(task_type, std::move(check));
    std::lock_guard<std::mutex> lock(runners_mutex());
    runners()[task_type] = std::move(run);
}

TaskResult execute_task(const FarmTask& task, const WorkerConfig& config, FileProgressReporter& reporter,
                        ServiceCache& service_cache) {
    if (task.task_type == task_schema::PIPELINE_JOB) return run_pipeline_task(task, config, reporter, service_cache);
    TaskRunner run;
    {
        std::lock_guard<std::mutex> lock(runners_mutex());
        auto it = runners().find(task.task_type);
        if (it != runners().end()) run = it->second;
    }
    if (!run) throw ValueError("no runner for task type " + values::repr(task.task_type));
    return run(task, config, reporter, service_cache);
}

std::optional<fs::path> project_of(const FarmTask& task, const WorkerConfig& config) {
    if (task.task_type == task_schema::PIPELINE_JOB)
        return fs::absolute(resolve_project(task, config)).lexically_normal();
    auto it = task.document.find("project");
    if (it == task.document.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return fs::absolute(fs::path(it->get<std::string>())).lexically_normal();
}

void no_crash_dialogs() {}

}  // namespace tsy::farm_task
