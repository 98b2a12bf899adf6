#pragma once
// The calls the queue makes into the rest of the application when jobs end (the wall
// clock, the steady clock, telemetry, the card watch), gathered in one place so
// that a test can stand in for them.
#include <functional>
#include <string_view>

namespace tsy::workline::detail {

struct OutsideCalls {
    std::function<double()> wall_clock;
    // Seconds on a clock that never steps (an NTP step or an operator moves only the wall
    // clock): what every duration is measured on.
    std::function<double()> steady_clock;
    std::function<void(std::string_view kind, double seconds)> note_duration;
    std::function<void(std::string_view reason)> dump_recent;
    std::function<void(std::string_view detail)> driver_failed;
};

// The calls in force: the application's own modules unless a ScopedOutsideCalls stands in.
OutsideCalls outside_calls();

// While it lives, its non-empty calls replace those in force (process-wide); the previous
// set comes back when it ends.
class ScopedOutsideCalls {
public:
    explicit ScopedOutsideCalls(OutsideCalls calls);
    ~ScopedOutsideCalls();
    ScopedOutsideCalls(const ScopedOutsideCalls&) = delete;
    ScopedOutsideCalls& operator=(const ScopedOutsideCalls&) = delete;

private:
    OutsideCalls previous_;
};

}  // namespace tsy::workline::detail
