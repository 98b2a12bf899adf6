#pragma once
// A process as the records that name a job's owner name it: the farm's claimed requests
// and the project lease. The record: {"host", "pid", "session", "boot", "pid_ns",
// "pid_start"}, in that order. Whether the process still runs can be told only on the
// kernel that runs it (same boot and pid namespace): there it is alive while a process has
// its pid and start time; elsewhere it is neither known alive nor known ended.
#include <string>

#include "backend/base/core/json.h"

namespace tsy::process_owner {

struct Owner {
    std::string session{};
    std::string host{};
    long long pid = 0;
    std::string boot{};
    std::string pid_ns{};
    long long pid_start = 0;

    Json to_json() const;
    // The fields of an owner record as they stand; one missing or of another type is
    // empty (0). A value that is no object gives an empty owner.
    static Owner read(const Json& value);
    // This process under a new random session id.
    static Owner of_this_process();
    // Whether the process is known to have ended: it ran on this kernel and no process has
    // its pid and start time now.
    bool known_ended() const;
    // Whether it runs on this kernel now (same boot, pid namespace, pid and start time).
    bool known_alive() const;
};

}  // namespace tsy::process_owner
