/*
 * Turns the bytes of a task file into a checked FarmTask, and a TaskResult into its one line of
 * text. A load goes from a size-bounded read through strict parsing to the key checks, and a
 * failed check throws, so the caller gets no half-checked task. Keys of a pipeline job are checked
 * here against a fixed list. Another task type is looked up in a process-wide map, which
 * register_task_type must have filled before the load.
 */
#include "cli/farm_task/task_schema.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/core/json.h"
#include "backend/workline/job.h"

namespace tsy::task_schema {

namespace fs = std::filesystem;

namespace {

// A static inside the function is built on the first call, so a registration made during static
// initialisation of another source file finds it ready.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, TaskTypeCheck>& registry() {
    static std::map<std::string, TaskTypeCheck> kinds;
    return kinds;
}

std::string where(const fs::path& file) { return "task file " + file.string(); }

// The JSON type names as a task author reads them.
std::string type_word(const Json& v) {
    if (v.is_object()) return "object";
    if (v.is_array()) return "array";
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    return "null";
}

// The reference points into `doc`, so it is good only while `doc` lives and has not been moved
// from.
const Json& member(const Json& doc, const fs::path& file, std::string_view key) {
    auto it = doc.find(key);
    if (it == doc.end()) throw ValueError(where(file) + ": missing key \"" + std::string(key) + "\"");
    return *it;
}

std::string text_member(const Json& doc, const fs::path& file, std::string_view key) {
    const Json& v = member(doc, file, key);
    if (!v.is_string())
        throw ValueError(where(file) + ": \"" + std::string(key) + "\" must be a string, not " + type_word(v));
    return v.get<std::string>();
}

}  // namespace

Json parse_utf8_json(std::string_view bytes) {
    // The mark is itself valid UTF-8 and would pass the next check, so it is refused first and by
    // name.
    if (bytes.starts_with("\xEF\xBB\xBF")) throw ValueError("Unexpected UTF-8 BOM (byte-order mark) before the document");
    if (!json::is_valid_utf8(bytes)) throw ValueError("the text is not valid UTF-8");
    return json::loads(bytes);
}

void register_task_type(const std::string& task_type, TaskTypeCheck check) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    // Registering the same type again replaces its earlier check.
    registry()[task_type] = std::move(check);
}

FarmTask FarmTask::load(const fs::path& task_file) {
    const std::string bytes = read_small_file(task_file, MAX_TASK_FILE_BYTES, true, "task file");
    Json doc;
    try {
        doc = parse_utf8_json(bytes);
    } catch (const Error& e) {
        throw ValueError(where(task_file) + " cannot be read as JSON: " + e.what());
    }
    if (!doc.is_object()) throw ValueError(where(task_file) + " holds a JSON " + type_word(doc) + ", not an object");

    FarmTask task;
    task.file = task_file;
    task.task_id = text_member(doc, task_file, "task_id");
    task.task_type = text_member(doc, task_file, "task_type");
    if (task.task_type == PIPELINE_JOB) {
        // Unknown keys are looked for before the job's own keys are read, so a misspelt "projct"
        // is reported as unknown and not as a missing "project".
        static constexpr std::string_view kKeys[] = {"task_id", "task_type", "project", "job_type", "params"};
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (std::find(std::begin(kKeys), std::end(kKeys), it.key()) == std::end(kKeys))
                throw ValueError(where(task_file) + ": unknown key \"" + it.key() + "\"");
        task.project = text_member(doc, task_file, "project");
        if (task.project.empty()) throw ValueError(where(task_file) + ": \"project\" is empty");
        task.job_type = text_member(doc, task_file, "job_type");
        if (!workline::find_job_type(task.job_type))
            throw ValueError(where(task_file) + ": \"job_type\" " + values::repr(task.job_type) +
                             " is not a valid JobType");
        const Json& params = member(doc, task_file, "params");
        if (!params.is_object())
            throw ValueError(where(task_file) + ": \"params\" must be an object, not " + type_word(params));
        // `params` refers into `doc`, so it is copied before `doc` is moved away on the next line.
        task.params = params;
        task.document = std::move(doc);
        return task;
    }

    TaskTypeCheck check;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto it = registry().find(task.task_type);
        if (it == registry().end())
            throw ValueError(where(task_file) + ": \"task_type\" " + values::repr(task.task_type) +
                             " is not a known task type (\"" + std::string(PIPELINE_JOB) + "\")");
        // The check is copied out and called after the lock is released: the mutex is not
        // recursive, and a check that registers a type or loads a task would block on it.
        check = it->second;
    }
    // Filled before the check runs, since the check finds its own keys in `document`.
    task.document = std::move(doc);
    // A type may be registered with an empty check; calling an empty std::function would throw
    // std::bad_function_call.
    if (check) check(task);
    return task;
}

std::string TaskResult::to_json() const {
    Json doc = Json::object();
    doc["task_id"] = task_id;
    doc["success"] = success;
    doc["cancelled"] = cancelled;
    // Three decimals, so 1.23456 seconds is written as 1.235.
    doc["elapsed_sec"] = values::round_to(elapsed_sec, 3);
    doc["error"] = error ? Json(*error) : Json(nullptr);
    return json::dumps(doc);
}

}  // namespace tsy::task_schema
