#include "cli/renderhost/tests/scripted_task.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "backend/base/core/errors.h"
#include "cli/farm_task/farm_task.h"

namespace renderhost_test {

namespace ft = tsy::farm_task;
using tsy::Json;
using tsy::ValueError;

namespace {

void check(const ft::FarmTask& task) {
    static const std::set<std::string> actions = {"succeed", "fail",  "cancelled",   "raise",
                                                  "sleep",   "kill",  "watch_cancel", "die"};
    const Json& doc = task.document;
    auto action = doc.find("action");
    if (action == doc.end() || !action->is_string() || !actions.count(action->get<std::string>()))
        throw ValueError("task file " + task.file.string() + ": \"action\" is missing or unknown");
    if (auto s = doc.find("seconds"); s != doc.end() && !s->is_number())
        throw ValueError("task file " + task.file.string() + ": \"seconds\" must be a number");
}

ft::TaskResult run(const ft::FarmTask& task, const ft::WorkerConfig&, ft::FileProgressReporter& reporter,
                   ft::ServiceCache& cache) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json& doc = task.document;
    const std::string action = doc.at("action").get<std::string>();
    const double seconds = doc.value("seconds", 0.0);
    const std::string message = doc.value("message", std::string("scripted ") + action);
    if (doc.value("use_service", false)) cache.service();
    if (auto record = doc.find("record"); record != doc.end() && record->is_string()) {
        // One line per run, appended in one write, so that runs of several processes mix whole.
        const std::string line = task.task_id + "\n";
        const int fd = ::open(record->get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    reporter.report({.task_id = task.task_id, .state = "running", .stage = action});

    ft::TaskResult result{.task_id = task.task_id};
    if (action == "succeed") {
        result.success = true;
    } else if (action == "fail") {
        result.error = message;
    } else if (action == "cancelled") {
        result.cancelled = true;
        result.error = message;
    } else if (action == "raise") {
        throw ValueError(message);
    } else if (action == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        result.success = true;
    } else if (action == "kill") {
        // With "once_file", only the first run kills; later runs succeed.
        const std::string once = doc.value("once_file", std::string());
        if (!once.empty() && std::filesystem::exists(once)) {
            result.success = true;
            return result;
        }
        if (!once.empty()) {
            const int fd = ::open(once.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) ::close(fd);
        }
        ::kill(::getpid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (action == "die") {
        throw 42;  // no std::exception: nothing on its way catches it, so it ends the worker
    } else if (action == "watch_cancel") {
        const auto until = t0 + std::chrono::duration<double>(seconds > 0 ? seconds : 30.0);
        while (!reporter.cancel_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result.cancelled = reporter.cancel_requested();
        result.error = result.cancelled ? "cancel file seen" : "no cancel came";
    }
    result.elapsed_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reporter.report({.task_id = task.task_id,
                     .state = result.success ? "completed" : result.cancelled ? "cancelled" : "failed",
                     .stage = action,
                     .elapsed_sec = result.elapsed_sec});
    return result;
}

}  // namespace

void register_scripted_kind() { ft::register_task_kind(SCRIPTED, check, run); }

}  // namespace renderhost_test
