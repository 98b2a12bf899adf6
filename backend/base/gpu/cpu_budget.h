#pragma once
// How the machine's CPU cores are shared between the application's own work and its
// engine server children. An engine host learns its share twice: as environment
// variables when it starts (host_env), so that the numeric libraries it loads size their
// thread pools from the first call, and with every request (request_fields), so that a
// server can size the pools of the next job.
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

}  // namespace tsy::cpu_budget
