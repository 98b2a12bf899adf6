#pragma once
// How the machine's CPU cores are shared between the application's own work and its
// engine server children. An engine host learns its share twice: as environment
// variables when it starts (host_env), so that the numeric libraries it loads size their
// thread pools from the first call, and with every request (request_fields), so that a
// server can size the pools of the next job.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::cpu_budget {

// The variable that carries an engine child's CPU thread count. The budget's value always
// wins over an inherited or caller-given one; the other variables of host_env do not.
inline constexpr const char* CPU_THREADS_SETTING_ENV = "TESSALY_CPU_THREADS";

// Threads one engine server may use: the machine's cores less the share the application
// keeps for itself (a quarter of the cores, at least one), and never fewer than one.
int engine_threads(const std::string& server);

// The request line's "cpu" object for the server's next job: {"threads": n}.
Json request_fields(const std::string& server);

// Environment variables for the child of `server`, in this order: CPU_THREADS_SETTING_ENV,
// then the thread counts of the OpenMP, MKL and OpenBLAS pools, all set to
// engine_threads(server).
std::vector<std::pair<std::string, std::string>> host_env(const std::string& server);

// The kinds of work pool a process runs on its own cores.
enum class Kind {
    SAM3_STAGE,  // the segmentation server's staging of cropped frames (decode, cut, encode)
    ALPHA_MAP,   // writing the frames of one piece of image output (one file per frame)
};

// "SAM3_STAGE", "ALPHA_MAP".
const char* kind_name(Kind kind);

// Worker threads for a pool of `kind`, at least one. The cores this process may use are
// its budget in CPU_THREADS_SETTING_ENV when that holds a positive whole number (an engine
// child started with host_env), else engine_threads(""). SAM3_STAGE takes those cores, at
// most 8 (image encodes stop gaining beyond that while the model's own loader reads the
// frames); `total`, the number of items the pool will get, caps the count as well.
// ALPHA_MAP takes those cores, at most 8 as well (file writes are bound by the disk
// beyond that).
int workers(Kind kind, std::optional<std::int64_t> total = std::nullopt);

// What each worker thread of a pool of `kind` runs once as it starts; none (an empty
// function) when the kind needs nothing of its threads.
std::function<void()> pool_initializer(Kind kind);

}  // namespace tsy::cpu_budget
