#pragma once
// Watch for a job that crawls because the graphics card ran short of memory and the
// driver moved the engine's buffers out to host memory. The watch needs a GPU and a
// memory probe of the device; a build without CUDA has neither, so its guard watches
// nothing and never reports a finding.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tsy::card_residency {

// One finding of the watch.
struct Finding {
    std::string summary{};
    // One line for the log.
    std::string line() const;
};

class ShortageGuard {
public:
    using ChildPid = std::function<std::optional<pid_t>()>;
    using OnFound = std::function<void(const Finding&)>;

    // `child_pid` names the process whose memory is watched, asked anew at each poll;
    // `on_found` runs (from within poll) for each new finding.
    ShortageGuard(ChildPid child_pid, OnFound on_found);

    // A new finding, or none.
    std::optional<Finding> poll();
    // The job's progress count, so that a stall of the count can be told from a slow job.
    void progress(std::int64_t count);
    // Ends the watch; later polls find nothing.
    void end();

    // Whether this build and machine can watch at all.
    bool active() const { return active_; }

private:
    ChildPid child_pid_;
    OnFound on_found_;
    bool active_ = false;
    bool ended_ = false;
    std::int64_t last_progress_ = 0;
};

// Reads how much of one process's GPU memory sits on the card and how much the driver has
// moved out to host memory. A reading is (resident bytes, spilled bytes). A build without
// CUDA has no such counters: every read gives none.
class ProcessCardMemory {
public:
    using Reader = std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(pid_t)>;

    // `reader` replaces the device's own counters (tests; a build with a device query).
    explicit ProcessCardMemory(pid_t pid, Reader reader = {});
    std::optional<std::pair<std::int64_t, std::int64_t>> read() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    Reader reader_;
};

}  // namespace tsy::card_residency
