#pragma once
// What both prediction requests share: reading the request's keys, the temporary staging
// root the repository's code reads a sequence from, and the staged copies.
#include <filesystem>
#include <string>

#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"

namespace tsy::erasehost::detail {

namespace fs = std::filesystem;

using json_fields::required;
// A value as text: a text as it stands, anything else in its printed form.
std::string text_of(const Json& value);
// A request's path: absolute, links resolved as far as the path exists.
fs::path absolute_resolved(const Json& value);

// {"id", "type": "stage", "message"}.
Json stage_event(const Json& req_id, const std::string& message);

// A fresh folder in the system's temporary folder whose name begins with `prefix`,
// removed with everything in it however the request leaves it.
class StagingRoot {
public:
    explicit StagingRoot(const std::string& prefix);
    // A failure to remove it on the way out of a failing request is logged.
    ~StagingRoot();
    StagingRoot(const StagingRoot&) = delete;
    StagingRoot& operator=(const StagingRoot&) = delete;
    const fs::path& path() const { return path_; }
    // Removes it now; a failure is raised (the request must not report success then).
    void remove();

private:
    fs::path path_;
    bool removed_ = false;
};

// A byte copy that keeps the source's access and modification times and permission bits.
void copy_keeping_times(const fs::path& from, const fs::path& to);

// prompt.json: {"bg": prompt}, ", " and ": " separators, non-ASCII escaped, no line end.
void write_prompt_json(const fs::path& file, const Json& prompt);

}  // namespace tsy::erasehost::detail
