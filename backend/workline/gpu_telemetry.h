#pragma once
// What the application knows about recent GPU work, for the diagnostics written when the
// GPU driver fails. Job durations are kept in memory (the last RECENT_CAP of them); GPU
// samples come from the device probe, and on a machine without a GPU there are none,
// which the dump says.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::gpu_telemetry {

inline constexpr std::size_t RECENT_CAP = 64;

struct Duration {
    std::string kind;  // the job kind's text value
    double seconds = 0.0;
};

// Notes that a job of `kind` ran for `seconds`. Thread-safe; never raises.
void note_duration(std::string_view kind, double seconds);

// The noted durations, oldest first.
std::vector<Duration> recent_durations();

// Writes what is known about recent GPU work to the log, at warning level, tagged with
// `reason` (for instance "job 1a2b3c4d sam3_track"). Never raises.
void dump_recent(std::string_view reason);

}  // namespace tsy::gpu_telemetry
