/*
 * Holds one process-wide set of callbacks for the clocks, telemetry and the card watch, and lets a
 * scope replace some of them. Callers get a copy made under the mutex, so the callbacks run
 * without it and a swap does not disturb a copy already taken. Each scope puts back the whole set
 * it found, so nested scopes must end in the reverse order of their making.
 */
#include "backend/workline/outside_calls.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "backend/workline/card_watch.h"
#include "backend/base/core/errors.h"
#include "backend/workline/gpu_telemetry.h"

namespace tsy::workline::detail {
namespace {

double system_wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double system_steady_clock() {
    using namespace std::chrono;
    // The steady clock's starting point is unspecified, so only differences count: readings of
    // 100.0 and 105.5 mean 5.5 seconds.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

OutsideCalls application_calls() {
    OutsideCalls calls;
    calls.wall_clock = system_wall_clock;
    calls.steady_clock = system_steady_clock;
    calls.note_duration = [](std::string_view kind, double seconds) { gpu_telemetry::note_duration(kind, seconds); };
    calls.dump_recent = [](std::string_view reason) { gpu_telemetry::dump_recent(reason); };
    calls.driver_failed = [](std::string_view detail) { card_watch::driver_failed(detail); };
    return calls;
}

struct Current {
    std::mutex mutex;
    OutsideCalls calls = application_calls();
};

Current& current() {
    static Current* c = new Current();  // never destroyed: jobs may end during exit
    return *c;
}

}  // namespace

OutsideCalls outside_calls() {
    Current& c = current();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.calls;
}

ScopedOutsideCalls::ScopedOutsideCalls(OutsideCalls calls) {
    Current& c = current();
    std::lock_guard<std::mutex> lock(c.mutex);
    previous_ = c.calls;
    // An empty function leaves the call in force; storing it would make the next use throw
    // std::bad_function_call.
    if (calls.wall_clock) c.calls.wall_clock = std::move(calls.wall_clock);
    if (calls.steady_clock) c.calls.steady_clock = std::move(calls.steady_clock);
    if (calls.note_duration) c.calls.note_duration = std::move(calls.note_duration);
    if (calls.dump_recent) c.calls.dump_recent = std::move(calls.dump_recent);
    if (calls.driver_failed) c.calls.driver_failed = std::move(calls.driver_failed);
}

ScopedOutsideCalls::~ScopedOutsideCalls() {
    Current& c = current();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.calls = std::move(previous_);
}

}  // namespace tsy::workline::detail
