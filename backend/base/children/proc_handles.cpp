#include "backend/base/children/proc_handles.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/random.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace fs = std::filesystem;

namespace tsy::proc_handles {
namespace {

using Clock = std::chrono::steady_clock;

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.engine_host.proc_handles");
    return logger;
}

std::chrono::milliseconds to_ms(double seconds) {
    if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(seconds, 1e7) * 1000.0)));
}

// True once the child has exited (a zombie counts), false when the grace ran out. Nothing
// is reaped, so the id stays the child's until its owner reaps it.
bool wait_for_exit(const subprocess::Child& proc, double grace_sec) {
    try {
        return proc.wait_exited(to_ms(grace_sec));
    } catch (const std::system_error&) {
        return false;
    }
}

// Children that stop_process_tree ended, watched through their own pidfd duplicates.
struct EndedChild {
    int fd = -1;
    std::string label;
};
std::mutex ended_mutex;  // guards the list
std::mutex waiter_mutex;  // one waiter at a time: only a waiter removes entries
std::vector<EndedChild> ended_children;

}  // namespace

namespace {

// True when `folder` is a real folder (not a link) that this user owns and no one else
// may write into.
bool private_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// The stop files and first-request notes of this user's engine children. The temporary
// folder is shared with every local user, so the folder is this user's own, mode 0700:
// nobody else can plant a stop file that ends our children, or read the notes.
fs::path stop_folder() {
    const fs::path base = tsy_paths::scratch_dir();
    const fs::path folder = base / ("tessaly-engine-stop-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot make the engine stop folder", folder,
                                   std::error_code(errno, std::generic_category()));
    if (private_folder(folder)) return folder;
    // Someone else holds the name: use a fresh private folder instead.
    std::string pattern = (base / "tessaly-engine-stop-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("cannot make the engine stop folder", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    log().warning("%s is not a private folder of this user; stop files go to %s", folder.string(), pattern);
    return fs::path(pattern);
}

}  // namespace

fs::path private_stop_folder() { return stop_folder(); }

std::string StillRunning::text() const {
    std::string out;
    for (const auto& child : children) out += (out.empty() ? "" : ", ") + child;
    return out;
}

namespace detail {

void note_ended(const subprocess::Child& proc, const std::string& label) {
    if (proc.pidfd() < 0) return;
    const int fd = ::fcntl(proc.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        log().debug("cannot watch the ended child %s: %s", label, std::string(std::strerror(errno)));
        return;
    }
    std::lock_guard<std::mutex> lock(ended_mutex);
    ended_children.push_back({fd, label});
}

}  // namespace detail

StillRunning wait_for_ended(double timeout_s) {
    // Only the one waiter removes entries; stop_process_tree appends under the list's lock.
    std::lock_guard<std::mutex> waiter(waiter_mutex);
    std::unique_lock<std::mutex> lock(ended_mutex);
    const auto deadline = Clock::now() + to_ms(timeout_s);
    while (!ended_children.empty()) {
        std::vector<pollfd> fds;
        for (const auto& child : ended_children) fds.push_back({child.fd, POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 200));
        lock.unlock();
        const int r = ::poll(fds.data(), fds.size(), ms);
        const int err = errno;
        lock.lock();
        if (r < 0 && err != EINTR) break;
        if (r > 0) {
            // Entries appended meanwhile lie after those polled, so positions still match.
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                ::close(ended_children[i].fd);
                ended_children.erase(ended_children.begin() + static_cast<std::ptrdiff_t>(i));
            }
            continue;
        }
        if (Clock::now() >= deadline) break;
    }
    StillRunning still;
    for (const auto& child : ended_children) still.children.push_back(child.label);
    return still;
}

void refuse_ended_children(const StillRunning& still, const std::string& family) {
    if (!still) return;
    throw EngineError("ended engine children still run after " + std::to_string(static_cast<int>(ENDED_WAIT_S)) +
                      " s; not loading " + family + ": " + still.text());
}

std::string new_stop_file(const std::string& stem) {
    const fs::path folder = stop_folder();
    const std::string name =
        stem + "-" + std::to_string(::getpid()) + "-" + random::uuid4_hex().substr(0, 12) + ".stop";
    return (folder / name).string();
}

bool stop_requested(const std::string& stop_file) {
    if (stop_file.empty()) return false;
    std::error_code ec;
    return fs::exists(stop_file, ec);
}

namespace detail {

namespace {

// Whether the environment of process `pid` holds exactly the entry `mark`; false when it
// cannot be read (the process is gone, or not ours to read). `text` is the caller's
// buffer, kept between calls so that a scan of every process allocates once.
bool environ_holds(const char* pid, const std::string& mark, std::string& text) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%s/environ", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t stop = text.find('\0', at);
        const std::size_t length = (stop == std::string::npos ? text.size() : stop) - at;
        if (text.compare(at, length, mark) == 0) return true;
        at += length + 1;
    }
    return false;
}

}  // namespace

std::size_t kill_marked(const std::string& stop_file) {
    const std::string mark = std::string(STOP_FILE_ENV) + "=" + stop_file;
    const std::string self = std::to_string(::getpid());
    std::size_t killed = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    std::string text;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (!*name || std::strspn(name, "0123456789") != std::strlen(name) || self == name) continue;
        // Most processes carry no mark: they are passed over on one read of their
        // environment. A marked one is opened, then read again: the environment that
        // decides is then that of the process the descriptor names, and the signal
        // cannot reach a process that took its id since.
        if (!environ_holds(name, mark, text)) continue;
        const long pfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(std::atol(name)), 0);
        if (pfd < 0) continue;
        if (environ_holds(name, mark, text) &&
            ::syscall(SYS_pidfd_send_signal, static_cast<int>(pfd), SIGKILL, nullptr, 0) == 0)
            ++killed;
        ::close(static_cast<int>(pfd));
    }
    ::closedir(proc);
    return killed;
}

}  // namespace detail

void stop_process_tree(const subprocess::Child& proc, const std::optional<std::string>& stop_file,
                       double grace_sec, std::optional<double> term_grace_sec) {
    const bool have_stop_file = stop_file && !stop_file->empty();
    if (have_stop_file) {
        try {
            atomic_io::write_text(*stop_file, "stop\n");
        } catch (const std::exception& e) {
            log().debug("could not write the stop file %s: %s", *stop_file, e.what());
        }
    }
    if (proc.pid() > 0) {
        bool exited = have_stop_file && wait_for_exit(proc, grace_sec);
        // A child that did not heed its stop file gets the ordinary request to end (a
        // server's signal handler settles what it holds) before it is killed.
        if (!exited) {
            proc.signaller().signal_group(SIGTERM);
            exited = wait_for_exit(proc, term_grace_sec.value_or(std::min(grace_sec, TERM_GRACE_SEC)));
        }
        // Also after a clean exit: helpers of the child may still hold its pipes.
        proc.signaller().signal_group(SIGKILL);
        // Helpers the child started in a session of their own are in no group of it; they
        // carry its stop file in their environment.
        if (have_stop_file)
            if (const std::size_t helpers = detail::kill_marked(*stop_file))
                log().info("ended %d helper process(es) left by pid %d", static_cast<int>(helpers), proc.pid());
        std::string label = "pid " + std::to_string(proc.pid());
        if (have_stop_file) {
            const std::string name = fs::path(*stop_file).filename().string();
            label += " (" + name.substr(0, name.find('-')) + ")";
        }
        detail::note_ended(proc, label);
    }
    if (have_stop_file) {
        std::error_code ec;
        fs::remove(*stop_file, ec);
    }
}

std::optional<fs::path> first_request_file(const std::optional<std::string>& stop_file) {
    if (!stop_file || stop_file->empty()) return std::nullopt;
    return fs::path(*stop_file + ".first_request.json");
}

}  // namespace tsy::proc_handles
