// The job server's process entry: command line, process preparation, log set-up, signals.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>

#include "backend/base/core/fs_util.h"
#include "backend/base/core/app_paths.h"
#include "backend/base/core/escape.h"
#include "backend/base/core/json.h"
#include "backend/base/gpu/cpu_budget.h"
#include "cli/renderhost/renderhost.h"

namespace tsy::renderhost {

namespace {

// The session's end of the line to its watcher; -1 without a watcher.
int watcher_line = -1;

// Seconds given on the command line must be numbers a sleep and a stage line can use.
const CLI::Validator& finite_seconds() {
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            try {
                std::size_t used = 0;
                const double v = std::stod(text, &used);
                if (used == text.size() && std::isfinite(v)) return "";
            } catch (const std::exception&) {
            }
            return "must be a finite number of seconds, not " + text;
        },
        "SECONDS");
    return check;
}

// The signals a scheduler sends to warn of a time limit or a preemption, or that a lost
// terminal sends: each is logged and the session serves on, where its default action would
// end it without a word.
constexpr int WARNING_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGHUP};

bool warning_signal(int sig) {
    return std::find(std::begin(WARNING_SIGNALS), std::end(WARNING_SIGNALS), sig) != std::end(WARNING_SIGNALS);
}

const char* warning_name(int sig) { return sig == SIGUSR1 ? "SIGUSR1" : sig == SIGUSR2 ? "SIGUSR2" : "SIGHUP"; }

void add_signals(sigset_t& set) {
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (const int sig : WARNING_SIGNALS) sigaddset(&set, sig);
}

// From here on SIGTERM and SIGINT reach only the signal thread, which stops the server in
// order: the farm manager's stop must not cut running jobs without their done markers. A
// warning signal is logged there, and the session serves on.
void handle_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    add_signals(set);
    // Blocked before any other thread exists, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        ::pthread_setname_np(::pthread_self(), "signals");
        for (;;) {
            siginfo_t info{};
            const int sig = sigwaitinfo(&set, &info);
            if (sig < 0) continue;
            if (!warning_signal(sig)) detail::stop_on_signal(sig);
            // The process started passes on what it gets; its own log may go nowhere (its
            // standard streams on the inbox's file system are closed), so this line says it.
            const bool passed_on = info.si_code == SI_USER && info.si_pid == ::getppid();
            logger().warning("%s received%s: the session serves on (only SIGTERM and SIGINT stop it)",
                             std::string(warning_name(sig)),
                             passed_on ? " from the process started (pid " + std::to_string(info.si_pid) + ")"
                                       : std::string());
        }
    }).detach();
}

// Ends this process as the session `status` (a wait status) ended: with its exit status,
// or by the same signal (no core of this process for a session's crash).
[[noreturn]] void end_as(int status) {
    std::fflush(stderr);
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

// The watcher's standard streams that lie on the inbox's file system go to /dev/null: a
// process holding a file open there cannot end while that file system stalls. The
// session keeps them.
void leave_inbox_file_system(const std::filesystem::path& inbox) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(inbox, ec);
    struct stat where {};
    while (::stat(at.c_str(), &where) != 0) {
        if (ec || at == at.parent_path()) return;
        at = at.parent_path();
    }
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != where.st_dev) continue;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) continue;
        ::dup2(null, fd);
        ::close(null);
    }
    if (::chdir("/") != 0) {
        // Its working folder only keeps a name; nothing is written there.
    }
}

// What the session told its watcher: its id and the claims it runs.
struct Told {
    std::string session;
    std::set<std::string> running;

    void read(int line) {
        if (line < 0) return;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(line, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            const std::string text(buf, static_cast<std::size_t>(n));
            const std::size_t space = text.find(' ');
            if (space == std::string::npos) continue;
            const std::string what = text.substr(0, space), name = text.substr(space + 1);
            if (what == "session") session = name;
            else if (what == "run") running.insert(name);
            else if (what == "end") running.erase(name);
        }
    }
};

// Records in the inbox that the session died of `sig` while it ran the claims it told:
// those runs count against their requests. Written by a child of its own, waited for a
// moment only: this process exits as the session did whatever the file system does.
void record_death(const std::filesystem::path& inbox, const Told& told, int sig) {
    if (told.session.empty() || inbox.empty()) return;
    Json doc = Json::object();
    doc["session"] = told.session;
    doc["signal"] = sig;
    doc["running"] = Json::array();
    for (const std::string& name : told.running) doc["running"].push_back(name);
    const std::string text = json::dumps(doc);
    const std::string name = std::string(detail::HEARTBEAT_PREFIX) + told.session + std::string(detail::DIED_SUFFIX);
    const std::string target = (inbox / name).string(), tmp = (inbox / ("." + name + ".tmp")).string();
    const pid_t writer = ::fork();
    if (writer < 0) return;
    if (writer == 0) {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) ::_exit(1);
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
            ::unlink(tmp.c_str());
            ::_exit(1);
        }
        ::_exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(writer, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Watches the serving session `session` from the process the user started: forwards
// SIGTERM, SIGINT and the warning signals to it and ends as it ends. A session whose stop overruns its grace
// (its exit waits in the kernel for a stalled file system to flush the files it holds
// open) is killed and left to the kernel, and this process exits as the stop promises:
// 128 plus the signal, whatever the file system does.
// A session that dies of a signal it was not stopped by leaves the record of the claims
// it ran (record_death).
[[noreturn]] void watch_session(pid_t session, const sigset_t& watched, const std::filesystem::path& inbox,
                                int line) {
    using clock = std::chrono::steady_clock;
    constexpr auto overrun = detail::SIGNAL_GRACE + detail::HEARTBEAT_END_WAIT + detail::STOP_MARGIN;
    int stopped_by = 0;
    clock::time_point deadline{};
    Told told;
    for (;;) {
        int status = 0;
        told.read(line);
        const pid_t ended = ::waitpid(session, &status, WNOHANG);
        if (ended == session) {
            told.read(line);
            if (WIFSIGNALED(status) && !stopped_by) record_death(inbox, told, WTERMSIG(status));
            end_as(status);
        }
        if (ended < 0 && errno != EINTR) {
            logger().error("cannot watch the session (pid %d): %s", static_cast<int>(session), std::strerror(errno));
            end_as(W_EXITCODE(1, 0));
        }
        timespec slice{0, 100'000'000};
        const int sig = ::sigtimedwait(&watched, nullptr, &slice);
        if (warning_signal(sig)) {
            // Passed on, so that the session's log says it too; neither ends.
            logger().warning("%s received: passed on to the session (pid %d), which serves on",
                             std::string(warning_name(sig)), static_cast<int>(session));
            ::kill(session, sig);
        }
        if (sig == SIGTERM || sig == SIGINT) {
            ::kill(session, sig);
            if (!stopped_by) {
                stopped_by = sig;
                deadline = clock::now() + overrun;
            }
        }
        if (stopped_by && clock::now() >= deadline) {
            logger().error("the session on %s (pid %d) has not ended %.0f s after %s (a stalled file system?): "
                           "exiting without it",
                           inbox.string(), static_cast<int>(session), std::chrono::duration<double>(overrun).count(),
                           stopped_by == SIGTERM ? "SIGTERM" : "SIGINT");
            ::kill(session, SIGKILL);
            end_as(W_EXITCODE(128 + stopped_by, 0));
        }
    }
}

// Forks the serving session and returns in it; the process the user started keeps only
// the watch (watch_session), so that its exit status never waits for the shared storage.
// The session dies with its watcher.
void fork_session(const std::filesystem::path& inbox) {
    sigset_t watched, before;
    sigemptyset(&watched);
    add_signals(watched);
    sigaddset(&watched, SIGCHLD);
    // A stop signal that comes before the session's signal thread exists waits for it.
    pthread_sigmask(SIG_BLOCK, &watched, &before);
    // The session tells the watcher who it is and what it runs, one message a line.
    int line[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, line) != 0) line[0] = line[1] = -1;
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(inbox, ec);
    const pid_t watcher = ::getpid();
    const pid_t session = ::fork();
    if (session < 0) throw std::system_error(errno, std::generic_category(), "cannot start the session");
    if (session == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != watcher) ::_exit(128 + SIGKILL);
        sigset_t child = before;
        add_signals(child);
        sigdelset(&child, SIGCHLD);
        pthread_sigmask(SIG_SETMASK, &child, nullptr);
        if (line[0] >= 0) ::close(line[0]);
        watcher_line = line[1];
        return;
    }
    // Everything but the line from the session is closed: the watcher holds nothing open.
    int kept = line[0];
    if (kept >= 0 && kept != 3) {
        kept = ::dup3(line[0], 3, O_CLOEXEC);
        if (kept < 0) kept = -1;
    }
    ::close_range(kept >= 0 ? 4 : 3, ~0U, 0);
    leave_inbox_file_system(inbox);
    watch_session(session, watched, ec ? std::filesystem::path() : where, kept);
}

}  // namespace

void detail::tell_watcher(const std::string& line) {
    if (watcher_line >= 0) (void)::send(watcher_line, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int main(const std::vector<std::string>& argv) {
    CLI::App app{"Tessaly persistent pod job server", "renderhost"};
    std::string inbox;
    double poll = 0.5;
    int gpus = 0;
    double idle_timeout = 0.0;
    bool reclaim_orphans = false;
    std::string config;
    app.add_option("--inbox", inbox, "Directory polled for <id>.json requests")->required();
    app.add_option("--poll", poll, "Idle poll interval (s)")->check(finite_seconds())->capture_default_str();
    app.add_option("--gpus", gpus, "GPU worker count (0=auto-detect)")->capture_default_str();
    app.add_option("--idle-timeout", idle_timeout, "Exit 0 after N seconds without tasks (0 = run forever)")
        ->check(finite_seconds())
        ->capture_default_str();
    app.add_flag("--reclaim-orphans", reclaim_orphans,
                 "Give an orphaned claim (*.json.claimed whose owner ended or stopped its heartbeat) back as "
                 "*.json, at start and every 2 s, instead of removing it (crash recovery for session jobs)");
    CLI::Option* config_option =
        app.add_option("--config", config, "Default worker config JSON (per-request config_file wins)");

    try {
        std::vector<std::string> reversed(argv.rbegin(), argv.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    // A mistyped inbox is refused rather than made: a session would serve an empty folder
    // that no farm back end drops requests into, and end idle as if all had gone well.
    std::error_code ec;
    if (!std::filesystem::is_directory(inbox, ec)) {
        const std::string shown = values::escape_controls(inbox);
        // Storage that cannot be reached for now is no missing folder: a folder made by
        // that advice on a mount point whose share is not there would be served empty.
        if (ec && fs_util::unreachable(ec.value())) {
            std::cerr << "renderhost: --inbox " << shown << ": cannot be read (" << ec.message()
                      << "); its storage cannot be reached now: start the session again once it can\n";
            return 1;
        }
        const bool exists = std::filesystem::exists(inbox, ec);
        std::cerr << "renderhost: --inbox " << shown << (exists ? ": not a folder" : ": no such folder")
                  << "; give the inbox the farm back end drops its requests into, or make a new one first: mkdir -p "
                  << shown << "\n";
        return 2;
    }

    logging::set_level(logging::Level::info);
    logging::set_stderr_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    fork_session(inbox);
    // Sized in the session, after the fork: a pool set up before it would stand for threads
    // the session does not have. It follows this node's budget, not the machine's cores.
    cpu_budget::size_library_threads();
    farm_task::no_crash_dialogs();
    app_paths::keep_temp_and_caches_ours();
    handle_stop_signals();

    const int code = serve(std::filesystem::path(inbox), {.poll = poll,
                                                          .gpus = gpus,
                                                          .idle_timeout = idle_timeout,
                                                          .reclaim_orphans = reclaim_orphans,
                                                          .default_config = config_option->count()
                                                                                ? std::optional<std::string>(config)
                                                                                : std::nullopt});
    // A stop on a signal ends the process itself, once its jobs have finished.
    while (detail::stop_requested()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return code;
}

}  // namespace tsy::renderhost
