#include "backend/base/core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/base/core/errors.h"

extern char** environ;

namespace tsy::subprocess {

namespace detail {
// What signal senders on other threads share with the waiting thread. Reaping happens
// under the mutex, and senders check `reaped` under it: until then the pid is at least
// a zombie of ours, so it cannot have been handed to another process.
struct ChildState {
    std::mutex mutex;
    pid_t pid = -1;
    bool own_group = false;
    bool reaped = false;
};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

std::system_error os_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A descriptor owned for the length of one spawn.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close_fd(fd); }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A close-on-exec copy at 3 or above: the child's dup2 onto 0, 1 and 2 then never
// overwrites a source that a later action still needs.
int dup_high(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw os_error(errno, "cannot duplicate descriptor " + std::to_string(fd));
    return copy;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions)) throw os_error(rc, "posix_spawn_file_actions_init");
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    void check(int rc, const char* what) {
        if (rc) throw os_error(rc, what);
    }
};

struct Attributes {
    posix_spawnattr_t attr;
    Attributes() {
        if (int rc = posix_spawnattr_init(&attr)) throw os_error(rc, "posix_spawnattr_init");
    }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

void validate(const SpawnOptions& o) {
    if (o.argv.empty()) throw ValueError("spawn: empty argument vector");
    for (const auto& a : o.argv) {
        if (has_nul(a)) throw ValueError("spawn " + o.argv[0] + ": embedded null byte in an argument");
    }
    if (o.env) {
        for (const auto& [k, v] : *o.env) {
            if (k.empty() || k.find('=') != std::string::npos || has_nul(k))
                throw ValueError("spawn " + o.argv[0] + ": illegal environment variable name '" + k + "'");
            if (has_nul(v)) throw ValueError("spawn " + o.argv[0] + ": embedded null byte in " + k);
        }
    }
    if (o.cwd && has_nul(o.cwd->string())) throw ValueError("spawn " + o.argv[0] + ": embedded null byte in the working folder");
}

// Finds `name` on a PATH text the way execvp does: the first executable regular file
// wins; an empty entry is the current folder. Returns the error to report otherwise.
std::string find_on_path(const std::string& name, const std::string& path_text, int& err) {
    bool saw_denied = false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path_text.find(':', start);
        std::string dir = path_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            saw_denied = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    err = saw_denied ? EACCES : ENOENT;
    return {};
}

// The spawn failed with `rc`; when the working folder cannot be entered, it is the
// likelier cause, because posix_spawn reports both through the same number.
std::string failure_text(const SpawnOptions& o, const std::string& program) {
    std::string text = "cannot start " + program;
    if (o.cwd) {
        struct stat st {};
        const std::string cwd = o.cwd->string();
        if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(cwd.c_str(), X_OK) != 0)
            text += " in working folder " + cwd;
    }
    return text;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Waits until `fd` is readable or the deadline passes; false on the deadline.
bool wait_readable(int fd, std::optional<Clock::time_point> deadline) {
    while (true) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) {
            if (!deadline || Clock::now() >= *deadline) return false;
            continue;
        }
        if (errno != EINTR) throw os_error(errno, "poll on a child's pidfd");
    }
}

}  // namespace

// ---- Backoff ----

std::optional<std::chrono::milliseconds> Backoff::next(std::optional<Clock::time_point> deadline) {
    auto step = pause_;
    if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) return std::nullopt;
        step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(20));
    return step;
}

bool Backoff::sleep(std::optional<Clock::time_point> deadline) {
    const std::optional<std::chrono::milliseconds> step = next(deadline);
    if (!step) return false;
    std::this_thread::sleep_for(*step);
    return true;
}

// ---- Signaller ----

pid_t Signaller::pid() const { return state_ ? state_->pid : -1; }

void Signaller::send_signal(int sig) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->reaped || state_->pid <= 0) return;
    if (::kill(state_->pid, sig) != 0 && errno != ESRCH)
        throw os_error(errno, "cannot signal process " + std::to_string(state_->pid));
}

void Signaller::signal_group(int sig) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->reaped || state_->pid <= 0) return;
    int r = state_->own_group ? ::killpg(state_->pid, sig) : ::kill(state_->pid, sig);
    if (r != 0 && errno != ESRCH)
        throw os_error(errno, "cannot signal process group " + std::to_string(state_->pid));
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      in_(other.in_),
      out_(other.out_),
      err_(other.err_),
      own_group_(other.own_group_),
      code_(other.code_),
      program_(std::move(other.program_)),
      state_(std::move(other.state_)) {
    other.pid_ = -1;
    other.pidfd_ = other.in_ = other.out_ = other.err_ = -1;
    other.own_group_ = false;
    other.code_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_all();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        in_ = other.in_;
        out_ = other.out_;
        err_ = other.err_;
        own_group_ = other.own_group_;
        code_ = other.code_;
        program_ = std::move(other.program_);
        state_ = std::move(other.state_);
        other.pid_ = -1;
        other.pidfd_ = other.in_ = other.out_ = other.err_ = -1;
        other.own_group_ = false;
        other.code_.reset();
    }
    return *this;
}

Child::~Child() { close_all(); }

void Child::close_all() noexcept {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
}

void Child::close_stdin() { close_fd(in_); }

int Child::release_stdout() {
    int fd = out_;
    out_ = -1;
    return fd;
}

int Child::release_stderr() {
    int fd = err_;
    err_ = -1;
    return fd;
}

Signaller Child::signaller() const {
    Signaller s;
    s.state_ = state_;
    return s;
}

void Child::send_signal(int sig) { signaller().send_signal(sig); }

void Child::signal_group(int sig) { signaller().signal_group(sig); }

// Reaps without blocking, under the shared mutex so that no sender signals a pid that
// is being freed. True when the child was reaped now.
bool Child::try_reap() {
    std::lock_guard lock(state_->mutex);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    state_->reaped = true;
    if (r < 0) throw os_error(errno, "cannot wait for " + program_ + " (pid " + std::to_string(pid_) + ")");
    code_ = exit_code_of(status);
    return true;
}

std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (code_) return code_;
    if (!state_ || pid_ <= 0) throw os_error(ECHILD, "wait: no child process");
    if (state_->reaped) throw os_error(ECHILD, "cannot wait for " + program_ + ": already reaped elsewhere");

    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + std::max(*timeout, std::chrono::milliseconds(0));

    if (pidfd_ >= 0) {
        if (!wait_readable(pidfd_, deadline)) return std::nullopt;
        if (try_reap()) return code_;
        // Readable but not reapable cannot happen for an exited child; fall through to
        // the portable road rather than report a wrong state.
    }

    if (!deadline) {
        // Wait for the exit without reaping, so the pid stays ours until try_reap.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) {
                std::lock_guard lock(state_->mutex);
                state_->reaped = true;
                throw os_error(errno, "cannot wait for " + program_ + " (pid " + std::to_string(pid_) + ")");
            }
        }
        if (try_reap()) return code_;
    }

    // No pidfd and a bounded wait: look with a growing pause, never a busy loop.
    Backoff backoff;
    while (true) {
        if (try_reap()) return code_;
        if (!backoff.sleep(deadline)) return std::nullopt;
    }
}

bool Child::exited() const {
    if (!state_ || pid_ <= 0) return true;
    // Under the mutex that reaping takes: until `reaped` is set the id is still this
    // child's, so the look below cannot see another process that took it over.
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return true;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, 0);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) return r > 0;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid_;
    // Not ours to wait for any more: reaped through another road.
    return errno == ECHILD;
}

bool Child::wait_exited(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    if (exited()) return true;
    if (pidfd_ >= 0) return wait_readable(pidfd_, deadline);
    Backoff backoff;
    while (backoff.sleep(deadline)) {
        if (exited()) return true;
    }
    return false;
}

// ---- spawn ----

namespace {

// One file action of a child started by fork, as posix_spawn would apply it.
struct ChildStep {
    enum Kind { open, dup2, chdir } kind;
    int fd;
    int arg;  // open: the flags; dup2: the target descriptor
    const char* path;
};

// fork and exec with a parent-death signal, which posix_spawn cannot set. Between the fork
// and the exec the child makes only async-signal-safe calls. Answers 0 and the pid, or
// the error of the step or exec that failed (the child is reaped then).
int fork_dying_with_parent(pid_t& pid, const char* path, const std::vector<ChildStep>& steps, bool own_group,
                           char* const* argv, char* const* envp) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return err;
    }
    if (pid == 0) {
        ::close(report[0]);
        int err = 0;
        if (own_group) ::setpgid(0, 0);
        // The parent may have died before the signal was asked for.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        for (const ChildStep& step : steps) {
            if (step.kind == ChildStep::open) {
                const int f = ::open(step.path, step.arg);
                if (f < 0 || (f != step.fd && (::dup2(f, step.fd) < 0 || ::close(f) != 0))) err = errno;
            } else if (step.kind == ChildStep::dup2) {
                if (::dup2(step.fd, step.arg) < 0) err = errno;
            } else if (::chdir(step.path) != 0) {
                err = errno;
            }
            if (err) break;
        }
        if (!err) {
            ::execve(path, argv, envp);
            err = errno;
        }
        while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof err)) return 0;  // the exec closed the report pipe
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return err ? err : ECHILD;
}

}  // namespace

Child spawn(const SpawnOptions& o) {
    validate(o);
    const std::string& program = o.argv[0];

    std::string path = program;
    bool use_spawnp = false;
    if (o.search_path && program.find('/') == std::string::npos) {
        if (o.env) {
            auto it = o.env->find("PATH");
            const std::string path_text = it != o.env->end() ? it->second : std::string("/bin:/usr/bin");
            int err = 0;
            path = find_on_path(program, path_text, err);
            if (path.empty()) throw os_error(err, "cannot start " + program);
        } else {
            use_spawnp = true;
        }
    }

    std::vector<char*> argv;
    argv.reserve(o.argv.size() + 1);
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** envp_ptr = environ;
    if (o.env) {
        env_entries.reserve(o.env->size());
        for (const auto& [k, v] : *o.env) env_entries.push_back(k + "=" + v);
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        envp_ptr = envp.data();
    }

    FileActions fa;
    std::vector<ChildStep> steps;  // the same actions, for a child started by fork
    Fd child_ends[3];
    Fd parent_ends[3];
    const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_to_stdout ? Stdio::inherit : o.stderr_mode};
    const int given[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
    for (int i = 0; i < 3; ++i) {
        switch (modes[i]) {
            case Stdio::inherit:
                break;
            case Stdio::null:
                fa.check(posix_spawn_file_actions_addopen(&fa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0),
                         "posix_spawn_file_actions_addopen");
                steps.push_back({ChildStep::open, i, i == 0 ? O_RDONLY : O_WRONLY, "/dev/null"});
                break;
            case Stdio::pipe: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "cannot make a pipe for " + program);
                Fd r(fds[0]), w(fds[1]);
                Fd& child = i == 0 ? r : w;
                if (child.fd < 3) {
                    int high = dup_high(child.fd);
                    close_fd(child.fd);
                    child.fd = high;
                }
                child_ends[i].fd = child.release();
                parent_ends[i].fd = (i == 0 ? w : r).release();
                fa.check(posix_spawn_file_actions_adddup2(&fa.actions, child_ends[i].fd, i),
                         "posix_spawn_file_actions_adddup2");
                steps.push_back({ChildStep::dup2, child_ends[i].fd, i, nullptr});
                break;
            }
            case Stdio::fd:
                if (given[i] < 0)
                    throw ValueError("spawn " + program + ": no descriptor given for standard stream " + std::to_string(i));
                child_ends[i].fd = dup_high(given[i]);
                fa.check(posix_spawn_file_actions_adddup2(&fa.actions, child_ends[i].fd, i),
                         "posix_spawn_file_actions_adddup2");
                steps.push_back({ChildStep::dup2, child_ends[i].fd, i, nullptr});
                break;
        }
    }
    if (o.stderr_to_stdout) {
        fa.check(posix_spawn_file_actions_adddup2(&fa.actions, 1, 2), "posix_spawn_file_actions_adddup2");
        steps.push_back({ChildStep::dup2, 1, 2, nullptr});
    }
    if (o.cwd) {
        fa.check(posix_spawn_file_actions_addchdir_np(&fa.actions, o.cwd->c_str()),
                 "posix_spawn_file_actions_addchdir_np");
        steps.push_back({ChildStep::chdir, -1, 0, o.cwd->c_str()});
    }

    // The parent ignores SIGPIPE and may block signals in its threads; the child starts
    // with an empty mask and the default SIGPIPE action, as a program expects.
    Attributes at;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setsigmask(&at.attr, &empty);
    posix_spawnattr_setsigdefault(&at.attr, &defaults);
    posix_spawnattr_setpgroup(&at.attr, 0);
    if (int rc = posix_spawnattr_setflags(&at.attr, flags)) throw os_error(rc, "posix_spawnattr_setflags");

    auto state = std::make_shared<detail::ChildState>();
    Child child;
    child.program_ = program;

    pid_t pid = -1;
    // glibc reports a failed exec (and a failed file action) as the return value and
    // has reaped the short-lived child by then, so nothing is left behind.
    int rc = 0;
    if (o.die_with_parent) {
        if (use_spawnp) {
            // Looked up before the fork: the child only executes.
            const char* parent_path = ::getenv("PATH");
            int err = 0;
            path = find_on_path(program, parent_path ? parent_path : "/bin:/usr/bin", err);
            if (path.empty()) throw os_error(err, "cannot start " + program);
        }
        rc = fork_dying_with_parent(pid, path.c_str(), steps, o.new_process_group, argv.data(), envp_ptr);
    } else {
        rc = use_spawnp ? posix_spawnp(&pid, path.c_str(), &fa.actions, &at.attr, argv.data(), envp_ptr)
                        : posix_spawn(&pid, path.c_str(), &fa.actions, &at.attr, argv.data(), envp_ptr);
    }
    if (rc != 0) throw os_error(rc, failure_text(o, program));

    state->pid = pid;
    state->own_group = o.new_process_group;
    child.state_ = std::move(state);
    child.pid_ = pid;
    child.own_group_ = o.new_process_group;
    child.in_ = parent_ends[0].release();
    child.out_ = parent_ends[1].release();
    child.err_ = parent_ends[2].release();
    // Kernels or sandboxes without pidfd_open leave -1; waits then poll waitpid.
    long pfd = ::syscall(SYS_pidfd_open, pid, 0);
    child.pidfd_ = pfd >= 0 ? static_cast<int>(pfd) : -1;
    return child;  // the child ends of the pipes close with child_ends
}

// ---- run ----

RunResult run(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout) {
    options.stdout_mode = Stdio::pipe;
    if (!options.stderr_to_stdout) options.stderr_mode = Stdio::pipe;
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + std::max(*timeout, std::chrono::milliseconds(0));

    Child child = spawn(options);
    child.close_stdin();
    RunResult result;
    try {
        int fds[2] = {child.release_stdout(), child.release_stderr()};
        std::string* sinks[2] = {&result.out, &result.err};
        struct Closer {
            int* f;
            ~Closer() {
                close_fd(f[0]);
                close_fd(f[1]);
            }
        } closer{fds};

        char buf[65536];
        while (fds[0] >= 0 || fds[1] >= 0) {
            int ms = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    result.timed_out = true;
                    break;
                }
                ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            }
            pollfd p[2];
            nfds_t n = 0;
            int which[2];
            for (int i = 0; i < 2; ++i) {
                if (fds[i] >= 0) {
                    p[n] = pollfd{fds[i], POLLIN, 0};
                    which[n++] = i;
                }
            }
            int r = ::poll(p, n, ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw os_error(errno, "poll on the output of " + options.argv[0]);
            }
            for (nfds_t k = 0; k < n; ++k) {
                if (!p[k].revents) continue;
                int i = which[k];
                ssize_t got = ::read(fds[i], buf, sizeof buf);
                if (got > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close_fd(fds[i]);
                }
            }
        }

        std::optional<int> code;
        if (!result.timed_out) {
            std::optional<std::chrono::milliseconds> left;
            if (deadline)
                left = std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                                std::chrono::milliseconds(0));
            code = child.wait(left);
            if (!code) result.timed_out = true;
        }
        if (result.timed_out) {
            // Kill before reaping: while the leader is unreaped the group id is ours.
            child.signal_group(SIGKILL);
            code = child.wait();
        }
        result.exit_code = *code;
    } catch (...) {
        try {
            child.signal_group(SIGKILL);
            child.wait();
        } catch (...) {
        }
        throw;
    }
    return result;
}

// ---- process-wide ----

Environ current_environ() {
    Environ env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        // The first entry of a name is the one getenv sees.
        env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return env;
}

bool process_exists(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tsy::subprocess
