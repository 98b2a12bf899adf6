#include "cli/farm_task/task_schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string size_words(std::uintmax_t bytes) {
    constexpr std::uintmax_t mib = 1024 * 1024;
    if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// What an entry is, for a refusal that names it.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "no regular file";
}

[[noreturn]] void os_failure(const fs::path& path, int err) {
    throw fs::filesystem_error("cannot read", path, std::error_code(err, std::generic_category()));
}

// Refuses what is not a regular file of at most `max_bytes`; a folder is an
// operating-system failure of the read, as reading it would be.
void check_small_regular(const struct stat& st, const fs::path& path, std::uintmax_t max_bytes,
                         const std::string& what) {
    if (S_ISDIR(st.st_mode)) os_failure(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw ValueError(what + " " + path.string() + " is not a regular file (" + kind_of(st.st_mode) + ")");
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        throw ValueError(what + " " + path.string() + " is larger than " + size_words(max_bytes) + " (" +
                         std::to_string(st.st_size) + " bytes)");
}

}  // namespace

std::string read_small_file(const fs::path& path, std::uintmax_t max_bytes, bool follow_link, const std::string& what) {
    // Looked at before it is opened: opening a device may itself do something.
    struct stat st {};
    if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) os_failure(path, errno);
    check_small_regular(st, path, max_bytes, what);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP && !follow_link)
            throw ValueError(what + " " + path.string() + " is not a regular file (a symbolic link)");
        os_failure(path, errno);
    }
    // The name may have been given to something else between the look and the open.
    std::string bytes;
    try {
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) os_failure(path, errno);
        check_small_regular(opened, path, max_bytes, what);
        bytes.resize(static_cast<std::size_t>(opened.st_size) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == bytes.size()) {
                if (got > max_bytes)
                    throw ValueError(what + " " + path.string() + " is larger than " + size_words(max_bytes) +
                                     " (it grew while it was read)");
                bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(max_bytes) + 1));
            }
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                os_failure(path, errno);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bytes;
}

Json parse_utf8_json(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    if (!json::is_valid_utf8(bytes)) throw ValueError("the text is not valid UTF-8");
    return json::loads(bytes);
}

void register_task_type(const std::string& task_type, TaskTypeCheck check) {
    std::lock_guard<std::mutex> lock(registry_mutex());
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
        check = it->second;
    }
    task.document = std::move(doc);
    if (check) check(task);
    return task;
}

std::string TaskResult::to_json() const {
    Json doc = Json::object();
    doc["task_id"] = task_id;
    doc["success"] = success;
    doc["cancelled"] = cancelled;
    doc["elapsed_sec"] = values::round_to(elapsed_sec, 3);
    doc["error"] = error ? Json(*error) : Json(nullptr);
    return json::dumps(doc);
}

}  // namespace tsy::task_schema
