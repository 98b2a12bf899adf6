#pragma once
// A project is a folder, and that folder is also the root of its one clip. Inside it
// lies one project file, "<stem>.tsy" (JSON), next to the hidden service folder that
// holds the file's lock, the clip's folders and the generation tools' runs folders.
//
// Every part of the store reads the project file through read_project_json and changes
// it through json_state on the path _project_file_to_write gives, so all of them agree on
// which file is the project's.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/base/core/json.h"
#include "backend/base/jobs/process_owner.h"

namespace tsy::project {

inline constexpr std::string_view PROJECT_FILE_EXT = ".tsy";
inline constexpr int PROJECT_FILE_VERSION = 2;

// Generation tool -> its runs folder in the project folder, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RUNS_DIR = {{
    {"ltx", "ltx_runs"},
    {"zimage", "zimage_runs"},
    {"krea2", "krea2_runs"},
    {"flux2", "flux2_runs"},
}};
inline constexpr std::array<std::string_view, 4> GENERATION_RUNS_DIRS = {"ltx_runs", "zimage_runs", "krea2_runs",
                                                                        "flux2_runs"};
inline constexpr std::array<std::string_view, 1> VIDEO_RUNS_DIRS = {"ltx_runs"};
inline constexpr std::array<std::string_view, 3> IMAGE_RUNS_DIRS = {"zimage_runs", "krea2_runs", "flux2_runs"};

// Remembers the application folder (called once at start).
void set_app_dir(const std::filesystem::path& path);
// The folder given to set_app_dir; else, in a packaged build, the folder of the running
// program; else the install root of the tree this module was built from. Never created.
std::filesystem::path app_root();

// The default projects folder (TESSALY_PROJECTS_PATH, else "Projects" in the per-user
// home for a shipped build, else in the application folder), created when missing. The
// result is remembered until one of the values that decide it changes.
std::filesystem::path projects_root();

// The project file in project_root: the one regular file whose name ends with ".tsy" in
// any case and does not begin with "." (temporary files of writes in progress); of
// several, the newest (with a warning). None when there is none or the folder
// cannot be listed.
std::optional<std::filesystem::path> project_file(const std::filesystem::path& project_root);

// The file name a project of that display name is saved under ("Harbour_Dock_1.tsy";
// "project.tsy" for an empty stem; a Windows device name gets "_" appended).
std::string project_file_name(std::string_view display_name);

// Replaces the project file whole (meant for a new project, or a caller holding the
// whole document).
void write_project_json(const std::filesystem::path& project_root, const Json& data);

// The project file's document, or none when the project has no file or it cannot be
// read (logged) or its top level is not an object (logged).
std::optional<Json> read_project_json(const std::filesystem::path& project_root);

// The project file's document read strictly, for a job that is about to run on it: none
// when the project has no file; UnreadableJSON naming the file and why when it cannot be
// read, does not parse (cut short, nested beyond the reader's bound) or its top level is
// not an object. A job never takes an unreadable project for an empty one.
std::optional<Json> read_project_json_strict(const std::filesystem::path& project_root);

// Sets "display_name" and then, when the file name changes with it, renames the file.
// A rename that cannot be done (the target name is taken, among others) is logged and
// the file keeps its old name; another project file is never replaced.
void set_project_name(const std::filesystem::path& project_root, const std::string& name);

// The project's display name, else the last component of root as passed.
std::string get_display_name(const std::filesystem::path& root);

// True for an existing folder with a project file or one of the generation runs folders.
bool looks_like_project(const std::filesystem::path& project_dir);

// What keeps `project_dir` from being told a project or none now: 0 when it can be, else
// the error of storage that cannot be reached (a file server restarting answers EIO,
// ENOTCONN, ESTALE or ETIMEDOUT). A folder that looks like no project for that reason is
// named as one that cannot be read, never as no project.
int project_unreachable(const std::filesystem::path& project_dir);

// The nearest folder at or above path (a file counts from its folder) that holds a
// project file; none when there is none. Never throws.
std::optional<std::filesystem::path> find_enclosing_project_root(const std::filesystem::path& path);

struct ProjectPlace {
    std::filesystem::path folder;
    std::string display_name;
};

// Where a new project would go and what it would be called; nothing is created.
ProjectPlace new_project_place(const std::filesystem::path& root, const std::optional<std::string>& display_name,
                               std::string_view source_name);

namespace detail {

// Whether this is a shipped build: a packaged program, TESSALY_BUILD "1", or an app root
// that is an installed tree (its install marker at the top).
bool _is_shipped_build();

// Makes the service folder of project_root (never project_root itself), then gives the
// existing project file, else the path a new one gets (named after display_name, or
// after the folder when that is empty or none). list_again false: a folder that was no
// project before this call, whose file is not listed again as project_file lists a
// project's missed one.
std::filesystem::path _project_file_to_write(const std::filesystem::path& project_root,
                                             const std::optional<std::string>& display_name = std::nullopt,
                                             bool list_again = true);

// Exclusive lock on the project as a whole, held for the object's life: a lock file in
// the service folder whose name does not depend on the project file's current name, so
// that finding the file, changing it and renaming it are one step for every writer. Its
// flock excludes the processes of one host; the record lock "project.lock.owner" beside
// it excludes the hosts that share the project on network storage, where flock does not.
// Not re-entrant: a thread holding it must not take it again.
class ProjectLock {
public:
    explicit ProjectLock(const std::filesystem::path& project_root);
    ~ProjectLock();

    // Raises process_owner::LostHold, naming `what` and the host that holds the project's
    // lock now, once another host took the lock over while this process stood still past
    // its lease: called right before each rename that publishes the project file.
    void check_held(const std::string& what) const;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;

private:
    int fd_ = -1;
    std::unique_ptr<process_owner::RecordLock> across_hosts_;
};

// The one way to change keys of the project file: under the project's lock, finds the
// file (_project_file_to_write with display_name) and runs one json_state::edit of it.
// A file that was found and is gone once its own lock is held (moved or deleted by
// someone who does not take the project's lock) raises filesystem_error and nothing is
// written: a new file would hold only this change. An edit that finds, right before it
// publishes, that another host took the lock over while it stood still publishes nothing,
// takes the lock again and makes its change on the file as it stands then; lost a second
// time, it raises process_owner::LostHold naming the holder.
void _edit_project_json(const std::filesystem::path& project_root, const std::function<void(Json&)>& change,
                        const std::optional<std::string>& display_name = std::nullopt);

// json_state::read of path; none for a missing file, and none with the warning
// "Failed to read <what> at <path>: <reason>" for one that cannot be read.
std::optional<Json> _read_json_or_none(const std::filesystem::path& path, std::string_view what);

// Makes a new project: its folder (exclusively: a name found taken at that moment moves
// on to the next free number) under dest_root or projects_root, then its project file
// with "version", "created" and "display_name". Returns the project folder.
std::filesystem::path _start_project(const std::optional<std::filesystem::path>& dest_root,
                                     const std::optional<std::string>& display_name, std::string_view source_name);

// Modification time in seconds since the epoch; 0.0 when it cannot be read.
double _mtime_or_zero(const std::filesystem::path& path);

// Removes a project folder that _start_project made in this call, after the step that
// was to fill it failed; logs what it cannot remove and never throws.
void _discard_new_project(const std::filesystem::path& project_dir) noexcept;

// Absolute and lexically normalised, without a trailing separator; links not followed.
std::filesystem::path abs_norm(const std::filesystem::path& path);

}  // namespace detail

// Changes keys of the project file under the project's lock, as every writer of the file
// must (see detail::_edit_project_json): for callers outside this library.
inline void edit_project_json(const std::filesystem::path& project_root, const std::function<void(Json&)>& change) {
    detail::_edit_project_json(project_root, change);
}

// Makes a new, empty project under dest_root (or the projects folder) and gives its folder.
inline std::filesystem::path start_project(const std::optional<std::filesystem::path>& dest_root,
                                           const std::optional<std::string>& display_name) {
    return detail::_start_project(dest_root, display_name, "");
}

}  // namespace tsy::project
