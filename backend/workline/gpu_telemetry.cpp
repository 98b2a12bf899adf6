/*
 * Keeps a short in-memory history of how long jobs ran and writes it to the log on request. Noting
 * and reading share one mutex, and the dump works from the copy that recent_durations returns, so
 * the mutex is free again before any logging starts. Noting and dumping both swallow exceptions,
 * so a caller already handling a failure needs no guard around them.
 */
#include "backend/workline/gpu_telemetry.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "backend/base/core/logging.h"

namespace tsy::gpu_telemetry {
namespace {

struct Recent {
    std::mutex mutex;
    std::deque<Duration> durations;
};

Recent& recent() {
    static Recent* r = new Recent();  // never destroyed: jobs may end during exit
    return *r;
}

}  // namespace

void note_duration(std::string_view kind, double seconds) {
    try {
        Recent& r = recent();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Pushing comes before trimming, so with a cap of 64 the 65th entry drops the oldest.
        r.durations.push_back(Duration{std::string(kind), seconds});
        while (r.durations.size() > RECENT_CAP) r.durations.pop_front();
    } catch (...) {
        // Telemetry is diagnostics only; losing one entry is harmless.
    }
}

std::vector<Duration> recent_durations() {
    Recent& r = recent();
    std::lock_guard<std::mutex> lock(r.mutex);
    return {r.durations.begin(), r.durations.end()};
}

void dump_recent(std::string_view reason) {
    try {
        const auto log = logging::get_logger("backend.gpu_telemetry");
        const std::vector<Duration> durations = recent_durations();
        std::string jobs;
        for (const Duration& d : durations) {
            if (!jobs.empty()) jobs += ", ";
            // One decimal is kept: 12.34 seconds of "export" reads "export 12.3s".
            jobs += fmt::format("{} {:.1f}s", d.kind, d.seconds);
        }
        log.warning("GPU telemetry for %s: no GPU found on this machine, no GPU samples to show",
                    std::string(reason));
        if (jobs.empty())
            log.warning("GPU telemetry for %s: no job durations noted", std::string(reason));
        else
            log.warning("GPU telemetry for %s: recent job durations: %s", std::string(reason), jobs);
    } catch (...) {
        // Diagnostics must never make a failure worse.
    }
}

}  // namespace tsy::gpu_telemetry
