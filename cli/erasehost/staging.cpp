/*
 * Gives a request a temporary staging folder, a held output folder and input movies opened once,
 * and cleans the staging up on each way out. A StagingRoot registers its folder in a process-wide
 * set under a mutex and holds a file lock on it. The set serves the SIGTERM thread, which empties
 * it before the process ends; the lock serves the sweep, which deletes only folders it can lock
 * itself. Movies and output folders are tied to descriptors, so later checks and reads concern
 * what was opened, not what a name leads to by then.
 */
#include "cli/erasehost/staging.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <optional>
#include <system_error>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "cli/erasehost/server.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace tsy::erasehost::detail {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

fs::path absolute_resolved(const Json& v) { return fs::weakly_canonical(fs::absolute(fs::path(text_of(v)))); }

held_folder::HeldFolder hold_output_dir(const Json& value, const fs::path& resolved) {
    const fs::path named = fs::absolute(fs::path(text_of(value)));
    held_folder::HeldFolder held = held_folder::HeldFolder::make(named);
    // Compared after the opening, not before: the answer then concerns the folder the descriptor
    // pins, with no gap in which the name could change between check and use.
    if (!held_folder::leads_to(held.fd(), resolved))
        throw fs::filesystem_error("the folder is not the one the job checked: it was moved aside or replaced since",
                                   named, std::make_error_code(std::errc::no_such_file_or_directory));
    return held;
}

void check_output_dir(const held_folder::HeldFolder& held, const fs::path& resolved) {
    if (!held_folder::leads_to(held.fd(), resolved))
        throw fs::filesystem_error("the folder was moved aside or replaced while a job wrote it", resolved,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
}

std::vector<std::string> names_in(const held_folder::HeldFolder& held) {
    std::optional<std::vector<std::string>> names = held_folder::names_at(held.fd());
    if (!names)
        throw fs::filesystem_error("cannot list the folder", held.path(), std::error_code(errno, std::generic_category()));
    return std::move(*names);
}

Json stage_event(const Json& req_id, const std::string& message) {
    Json event = Json::object();
    event["id"] = req_id;
    event["type"] = "stage";
    event["message"] = message;
    return event;
}

namespace {

// The staging folders this process holds, for the stop handler.
std::mutex& live_mutex() {
    static std::mutex m;
    return m;
}
std::set<fs::path>& live_roots() {
    static std::set<fs::path> roots;
    return roots;
}

// Answers the descriptor that carries the lock, or -1; closing it drops the lock. O_CLOEXEC keeps
// a program started meanwhile from inheriting the descriptor and holding the lock past this
// process. With LOCK_NB in `operation` a folder locked elsewhere gives -1 at once.
int lock_folder(const fs::path& folder, int operation) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_staging_name(const std::string& name) {
    // The name must go on after the prefix: "tessaly_void_cli_" alone is refused,
    // "tessaly_void_cli_a1B2c3" is taken.
    for (const char* prefix : {PASS1_STAGING_PREFIX, PASS2_STAGING_PREFIX})
        if (name.rfind(prefix, 0) == 0 && name.size() > std::strlen(prefix)) return true;
    return false;
}

}  // namespace

StagingRoot::StagingRoot(const std::string& prefix) {
    // mkdtemp overwrites the six X in this very string, so afterwards it holds the real folder
    // name.
    std::string pattern = (tsy_paths::scratch_dir() / (prefix + "XXXXXX")).string();
    {
        // Made and registered at once, so that a stop never misses it.
        std::lock_guard<std::mutex> hold(live_mutex());
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "creating the staging folder " + pattern);
        path_ = pattern;
        live_roots().insert(path_);
    }
    // Locked after the mutex is let go: LOCK_EX may wait, and the stop thread needs that mutex to
    // do its work.
    lock_fd_ = lock_folder(path_, LOCK_EX);
    if (lock_fd_ < 0) debug("could not lock the staging folder " + path_.string() + ": " + std::strerror(errno));
}

// Comes after the removal attempt, so that a stop arriving during the removal still finds the
// folder in the set.
void StagingRoot::release() {
    {
        std::lock_guard<std::mutex> hold(live_mutex());
        live_roots().erase(path_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

StagingRoot::~StagingRoot() {
    if (removed_) return;
    std::error_code ec;
    // The error_code form is needed here: an exception leaving a destructor would end the process.
    fs::remove_all(path_, ec);
    if (ec) debug("could not remove the staging folder " + path_.string() + ": " + ec.message());
    release();
}

void StagingRoot::remove() {
    // Set before the attempt, so that after a failure the destructor neither tries again nor
    // releases a second time.
    removed_ = true;
    try {
        fs::remove_all(path_);
    } catch (...) {
        // The lock goes even when the removal failed, which leaves the remains open to a later
        // sweep.
        release();
        throw;
    }
    release();
}

void sweep_stale_staging() {
    std::error_code ec;
    const std::optional<fs::path> scratch = tsy_paths::scratch_dir(ec);
    if (!scratch) return;
    const fs::path& root = *scratch;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path folder = it->path();
        if (!is_staging_name(folder.filename().string())) continue;
        struct stat st {};
        // lstat looks at the name itself, so a link that bears a staging name is passed over, as
        // is a folder of another user.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
        // The maker locks its folder only after creating it, and this wait covers that gap. A
        // folder changed 4 seconds ago is skipped, one changed 12 seconds ago goes on to the lock;
        // a time ahead of the clock gives a negative age and is skipped too.
        if (now - changed < std::chrono::seconds(10)) continue;
        const int fd = lock_folder(folder, LOCK_EX | LOCK_NB);
        if (fd < 0) continue;  // held: its server is alive
        std::error_code gone;
        // Removed with the lock still held, so two servers sweeping at once do not both work on
        // one folder.
        fs::remove_all(folder, gone);
        ::close(fd);
        if (gone)
            debug("could not remove the stale staging folder " + folder.string() + ": " + gone.message());
        else
            debug("removed the staging folder of a server that is gone: " + folder.string());
    }
}

void remove_staging_on_stop() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return;
    std::thread watch;
    try {
        // The set of signals is captured by value because the detached thread outlives this
        // function. The thread inherits the blocked mask, which sigwait needs to receive the
        // signal.
        watch = std::thread([stop] {
            ::pthread_setname_np(::pthread_self(), "void-stop");
            int signal = 0;
            while (::sigwait(&stop, &signal) != 0) {
            }
            {
                // Held until the process ends: a request about to make a staging folder waits at
                // the same mutex, so none appears after the set was emptied.
                std::lock_guard<std::mutex> hold(live_mutex());
                for (const fs::path& folder : live_roots()) {
                    std::error_code ec;
                    fs::remove_all(folder, ec);
                }
                live_roots().clear();
                // Ended by the signal as an unhandled one ends it: the parent sees the same.
                ::signal(SIGTERM, SIG_DFL);
                ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
                ::raise(SIGTERM);
            }
            // Reached only if the raised signal did not end the process; the status is then 128 +
            // 15 = 143, and no destructors or exit handlers run.
            std::_Exit(128 + SIGTERM);
        });
    } catch (const std::system_error& e) {
        // Without the watch a stop would leave the staged copies behind: the server does
        // not start, and says why.
        ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        throw RuzevuzidError(worker_pool::thread_limit_words("the stop watch", e.code().message()));
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    watch.detach();
}

InputMovie::InputMovie(const char* key, const Json& value) : path_(absolute_resolved(value)) {
    // Opened by the name the job handed, not by its resolved path: a link put on the way
    // since the check must not lead the open elsewhere.
    open(key, fs::absolute(fs::path(text_of(value))));
}

InputMovie::InputMovie(const char* key, const fs::path& file) : path_(fs::weakly_canonical(fs::absolute(file))) {
    open(key, fs::absolute(file));
}

void InputMovie::open(const char* key, const fs::path& named) {
    try {
        fd_ = held_folder::open_file(named);
    } catch (const fs::filesystem_error& e) {
        const std::errc code = static_cast<std::errc>(e.code().value());
        // not_a_directory counts as missing too: for "a/b.mp4" where "a" is a plain file, there is
        // nothing at that path.
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
            throw FileNotFoundError(std::string(key) + " not found: " + path_.string());
        if (code == std::errc::too_many_symbolic_link_levels)
            throw ValueError(std::string(key) + " is a link, which is never followed: " + named.string());
        if (code == std::errc::invalid_argument)
            throw ValueError(std::string(key) + " is not a regular file (a FIFO, a device or a folder): " +
                             named.string());
        throw;
    }
    // Read on the descriptor as it was opened, whatever stands at the movie's name since.
    try {
        identity_ = file_identity::file_key(reach());
    } catch (...) {
        ::close(fd_);
        // When a constructor throws, the destructor does not run, so the descriptor has to be
        // closed here.
        fd_ = -1;
        throw;
    }
}

InputMovie::~InputMovie() {
    if (fd_ >= 0) ::close(fd_);
}

void stage_movie(const InputMovie& source, const fs::path& staged) {
    std::error_code ec;
    // The link leads to the descriptor, so `source` must stay alive for as long as anything reads
    // `staged`.
    fs::create_symlink(source.reach(), staged, ec);
    if (!ec) return;
    // Only a file system that refuses links leads to the copy; other failures, such as a name
    // already taken at `staged`, are raised.
    if (ec != std::errc::operation_not_permitted && ec != std::errc::operation_not_supported)
        throw fs::filesystem_error("could not stage the movie", source.path(), staged, ec);
    atomic_io::copy_file(source.reach(), staged, /*keep_times=*/true);
}

void write_prompt_json(const fs::path& file, const Json& prompt) {
    Json bg = Json::object();
    bg["bg"] = prompt;
    atomic_io::write_text(file, json::dumps(bg));
}

}  // namespace tsy::erasehost::detail
