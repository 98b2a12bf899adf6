#pragma once
// The farm task file and the task result: the formats that the farm back end and the job
// server agree on.
//
// A task file holds one JSON object:
//   {"task_id": text, "task_type": "pipeline_job", "project": a project folder,
//    "job_type": a job-kind value ("sam3_track", ...), "params": object}
// and is read strictly: a file over 1 MiB, text that is not UTF-8 or not JSON, a value
// that is not an object, a missing, mistyped or unknown key, or an unknown job kind are
// refused with a ValueError that names the file and the key. Task types other than
// "pipeline_job" (a scripted kind for tests) come from register_task_type, each with the
// check of its own keys.
//
// The result file (RESULT_NAME in the job folder) holds one line:
//   {"task_id": ..., "success": ..., "cancelled": ..., "elapsed_sec": ..., "error": ...}
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"
#include "backend/base/core/small_file.h"

namespace tsy::task_schema {

inline constexpr std::string_view RESULT_NAME = "result.json";
inline constexpr std::string_view PIPELINE_JOB = "pipeline_job";
// Task files above this size are refused unread.
inline constexpr std::uintmax_t MAX_TASK_FILE_BYTES = 1024 * 1024;

// Requests, task files and worker configs are read through the core's bounded reader.
using small_file::read_small_file;

struct FarmTask {
    std::string task_id{};
    std::string task_type{};
    // The file the task was read from.
    std::filesystem::path file{};
    // A pipeline job's keys; empty for other task types.
    std::string project{};
    std::string job_type{};
    Json params = Json::object();
    // The whole object as read, for task types with keys of their own.
    Json document = Json::object();

    // Reads and checks the task file (see above). An operating-system error of the read
    // passes as std::filesystem::filesystem_error.
    static FarmTask load(const std::filesystem::path& task_file);
};

// Checks the keys of a task type of its own; raises ValueError naming the file and key.
using TaskTypeCheck = std::function<void(const FarmTask& task)>;

// Makes `task_type` known to load. Meant for process start, before any thread loads a task.
void register_task_type(const std::string& task_type, TaskTypeCheck check);

struct TaskResult {
    std::string task_id{};
    bool success = false;
    bool cancelled = false;
    double elapsed_sec = 0.0;
    // What ended a failed or cancelled task; none after a success.
    std::optional<std::string> error{};
    // The task failed only because another running job holds what it must write (a
    // frozen run's in-flight track folder): its request waits and runs again, as one of a
    // busy project does. Never in the result file.
    bool held_elsewhere = false;

    // The result file's text: one line, ASCII with \u escapes, no line end.
    std::string to_json() const;
};

// Text of a whole file read as strict UTF-8 and parsed as one JSON value: invalid bytes
// and a leading byte-order mark are refused (ValueError), as is text that is not JSON
// (json::DecodeError, a ValueError).
Json parse_utf8_json(std::string_view bytes);

}  // namespace tsy::task_schema
