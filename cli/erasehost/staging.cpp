#include "cli/erasehost/staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/server.h"

namespace tsy::erasehost::detail {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

fs::path absolute_resolved(const Json& v) { return fs::weakly_canonical(fs::absolute(fs::path(text_of(v)))); }

Json stage_event(const Json& req_id, const std::string& message) {
    Json event = Json::object();
    event["id"] = req_id;
    event["type"] = "stage";
    event["message"] = message;
    return event;
}

StagingRoot::StagingRoot(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "creating the staging folder " + pattern);
    path_ = pattern;
}

StagingRoot::~StagingRoot() {
    if (removed_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) debug("could not remove the staging folder " + path_.string() + ": " + ec.message());
}

void StagingRoot::remove() {
    removed_ = true;
    fs::remove_all(path_);
}

void copy_keeping_times(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read the times of", from, std::error_code(errno, std::generic_category()));
    fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        throw fs::filesystem_error("cannot set the times of", to, std::error_code(errno, std::generic_category()));
}

void write_prompt_json(const fs::path& file, const Json& prompt) {
    Json bg = Json::object();
    bg["bg"] = prompt;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << json::dumps(bg);
    if (!out.flush()) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
}

}  // namespace tsy::erasehost::detail
