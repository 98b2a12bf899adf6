#pragma once
// What both prediction requests share: reading the request's keys, the temporary staging
// root the repository's code reads a sequence from, and the staged copies.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"

namespace tsy::erasehost::detail {

namespace fs = std::filesystem;

using json_fields::required;
// A value as text: a text as it stands, anything else in its printed form.
std::string text_of(const Json& value);
// A request's path: absolute, links resolved as far as the path exists.
fs::path absolute_resolved(const Json& value);

// The folder a request names for its results (`value`, the request's text), made when
// missing and held for the run. Below a folder the job handed with its identity it is
// reached from that folder one name at a time, no link followed, so a name on the way that
// is a link is refused; `resolved` (absolute_resolved of the same text), which the run
// writes by and answers with, must lead to the very folder held: a name linked elsewhere
// since the job checked it is refused, naming the folder as the request named it, before
// anything is written.
held_folder::HeldFolder hold_output_dir(const Json& value, const fs::path& resolved);
// Refuses (filesystem_error naming `resolved`) when the folder's path no longer leads to the
// folder `held`: moved aside, or its name linked or given to another folder during the run.
// A run checks it before it lists its results and answers with them.
void check_output_dir(const held_folder::HeldFolder& held, const fs::path& resolved);
// The names directly in the held folder (listed through its descriptor, never its path).
std::vector<std::string> names_in(const held_folder::HeldFolder& held);

// {"id", "type": "stage", "message"}.
Json stage_event(const Json& req_id, const std::string& message);

// The names the two requests give their staging folders.
inline constexpr const char* PASS1_STAGING_PREFIX = "tessaly_void_cli_";
inline constexpr const char* PASS2_STAGING_PREFIX = "tessaly_void_pass2_";

// A fresh folder in the system's temporary folder whose name begins with `prefix`,
// removed with everything in it however the request leaves it: at its end, or when the
// server is stopped by a signal meanwhile. The folder is held under an exclusive lock for
// its life, so that a sweep by another server passes it over.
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
    void release();
    fs::path path_;
    int lock_fd_ = -1;
    bool removed_ = false;
};

// Removes the staging folders in the system's temporary folder that no live server holds:
// those a server left when it was killed. A folder made in the last few seconds is passed
// over (its maker may not hold it yet). One diagnostic line per folder removed.
void sweep_stale_staging();

// From now on a SIGTERM removes the live staging folders, then ends the process by that
// signal as before. Call before any thread starts: the signal is blocked in every thread
// and taken by one of its own; RuzevuzidError naming the task limit when that thread
// cannot start.
void remove_staging_on_stop();

// One input movie of a request, opened once and read only through that descriptor from
// then on. Its folder is reached as HeldFolder::open reaches it, so below a folder the job
// handed with its identity (held by the request loop for the request) it is that very
// folder whatever its path leads to by now; its own name is never followed, and only a
// regular file is taken (a FIFO or a device is refused at once, never waited on). The run
// and FFmpeg reach the opened file by reach(), so a movie swapped for another after the
// job's check is never read in its place.
class InputMovie {
public:
    // The movie the request's `value` names under the key `key`: FileNotFoundError
    // "<key> not found: <path>" (the path absolute, its links resolved) when nothing is
    // there, ValueError naming the key and the file for a link, a FIFO, a device or a folder.
    InputMovie(const char* key, const Json& value);
    // A movie of this process's own (a stitch in its staging folder), opened the same way.
    InputMovie(const char* key, const fs::path& file);
    ~InputMovie();
    InputMovie(const InputMovie&) = delete;
    InputMovie& operator=(const InputMovie&) = delete;

    // The movie's path as the request named it, made absolute with its links resolved.
    const fs::path& path() const { return path_; }
    // The path that reaches the opened file, for this process and its children.
    fs::path reach() const { return held_folder::descriptor_path(fd_); }
    // What was opened: its device, inode, size and times, read on the descriptor at the open.
    const file_identity::FileKey& identity() const { return identity_; }

private:
    void open(const char* key, const fs::path& named);
    fs::path path_;
    int fd_ = -1;
    file_identity::FileKey identity_;
};

// Puts the opened movie `source` at `staged` for the run to read in place: a symbolic link
// to its descriptor, so a long plate is not on disk a second time in the temporary folder,
// and whatever is at the movie's name meanwhile is never read. Where the file system takes
// no links, a copy of the opened file that keeps its times. filesystem_error naming the
// movie with the system's words.
void stage_movie(const InputMovie& source, const fs::path& staged);

// prompt.json: {"bg": prompt}, ", " and ": " separators, non-ASCII escaped, no line end.
void write_prompt_json(const fs::path& file, const Json& prompt);

}  // namespace tsy::erasehost::detail
