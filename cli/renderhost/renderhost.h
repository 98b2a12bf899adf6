#pragma once
// The render-farm job server: it claims request files from an inbox folder, runs the farm
// task each request names on a service cached per GPU worker, and leaves the task's result
// and then a done marker in the request's job folder.
//
// Inbox protocol:
//   "<id>.json"          a pending request (any name matching "*.json" that does not
//                        begin with "."), dropped whole under its final name;
//   "<id>.json.claimed"  the same request once a worker has claimed it by renaming it;
//   ".stop"              asks the server to exit between tasks;
//   other names beginning with "." are hidden and never requests.
// Requests hold a JSON object with "job_id", "job_dir", "task_file" and, optionally,
// "config_file"; the claim adds "_claimed_path". A job folder receives the farm task's
// progress file, the result file (task_schema::RESULT_NAME) and, always last, the done
// marker "server.done": "0" success, "2" cancelled, "1" failed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "cli/farm_task/farm_task.h"

namespace tsy::renderhost {

using farm_task::ServiceCache;

// The server's logger, "cli._renderhost".
const logging::Logger& logger();

namespace detail {
inline constexpr std::string_view CLAIM_SUFFIX = ".claimed";
inline constexpr std::string_view STOP_MARKER = ".stop";
inline constexpr std::string_view DONE_NAME = "server.done";
// How long the GPU tool may run before the count gives up.
inline constexpr std::chrono::milliseconds GPU_TOOL_LIMIT{15000};
}  // namespace detail

// Writes "STAGE: <msg>" and a line end to standard output and flushes at once. A failed
// write raises std::system_error.
void _emit_stage(const std::string& msg);

// Claims the oldest pending request of `inbox` (modification time, equal times in listing
// order) by renaming it to its claimed name, reads it (five attempts 0.05 s apart while
// the read fails with an operating-system error) and returns its object with
// "_claimed_path" set to the claimed file's path. Unreadable content (not UTF-8, a
// byte-order mark, not JSON, empty) is logged and its claimed file removed; the literal
// null and a file that stays unreadable are logged and left claimed. A candidate whose
// claimed name is still taken by an earlier claim is passed over (with one warning until
// it is claimed) and stays pending: the claim never replaces a live claimed file. None when nothing could be
// claimed; a missing or unlistable inbox holds nothing. A claimed value that is not an
// object raises TypeError and stays claimed; another failure of the listing passes as its
// filesystem_error.
std::optional<Json> _claim_next(const std::filesystem::path& inbox);

// Runs one claimed request: loads its farm task, runs it on `cache`, writes the result
// file (or a crash result after a failure of the harness, with the cache torn down
// first), then the done marker, then removes the claimed file. A request without
// "job_dir" or "task_file" (or whose "job_dir" is no path text) raises before anything is
// logged or written and keeps its claimed file; failures of the task and of the writes are
// logged and swallowed.
void _process(const Json& req, ServiceCache& cache, const std::optional<std::string>& default_config = std::nullopt);

// Removes one file; every operating-system error is ignored.
void _safe_unlink(const std::filesystem::path& p);

// The GPUs that `nvidia-smi -L` lists (lines that, stripped, begin with "GPU "), at least
// 1; 1 whenever the tool is missing, fails, hangs past its limit or prints no such line.
int _detect_gpu_count();

// Whether the inbox holds a pending request now (names only; an entry whose status cannot
// be read is passed over, as every claim passes it over). False when it cannot be listed.
bool _has_pending(const std::filesystem::path& inbox);

namespace detail {
// _detect_gpu_count with its time limit given.
int detect_gpu_count(std::chrono::milliseconds limit);
// The crash result of a job: {"task_id", "success": false, "error": "<Type>: <message>"}
// on one ASCII line.
std::string crash_result(const std::string& job_id, const std::exception& failure);
// The type name of a failure as crash results and traces show it.
std::string type_name(const std::exception& failure);
}  // namespace detail

}  // namespace tsy::renderhost
