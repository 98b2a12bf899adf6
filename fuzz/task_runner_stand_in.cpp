// The farm task runner as the request and claim targets see it under the fuzzing compiler:
// those readers never run a task, and the runner links the whole back end, which that
// compiler does not build. Each entry point stops the process at once, so a reader that
// ever reached one would show as a finding. The ordinary build links the real runner.
#include <cstdlib>

#include "backend/service/service.h"
#include "cli/farm_task/farm_task.h"

namespace tsy::farm_task {

FileProgressReporter::FileProgressReporter(const std::filesystem::path&) { std::abort(); }
FileProgressReporter::FileProgressReporter(const std::filesystem::path&, held_folder::HeldFolder) { std::abort(); }
ServiceCache::ServiceCache() { std::abort(); }
ServiceCache::ServiceCache(int) { std::abort(); }
ServiceCache::~ServiceCache() { std::abort(); }
std::string ServiceCache::gpu_text() const { std::abort(); }
void ServiceCache::teardown() { std::abort(); }
void ServiceCache::after_task() { std::abort(); }
WorkerConfig _load_worker_config(const std::optional<std::string>&) { std::abort(); }
TaskResult execute_task(const FarmTask&, const WorkerConfig&, FileProgressReporter&, ServiceCache&) { std::abort(); }
std::optional<std::filesystem::path> project_of(const FarmTask&, const WorkerConfig&) { std::abort(); }
void request_stop_all() { std::abort(); }
void no_crash_dialogs() { std::abort(); }

}  // namespace tsy::farm_task
