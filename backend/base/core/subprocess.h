#pragma once
// The one child-process facility: posix_spawn with an argument vector (never a shell
// string), an explicit environment and working folder, close-on-exec pipes, the child in
// its own process group, and a pidfd for bounded waits.
//
// Threads: one thread at a time waits on a Child (wait, poll, running). Signals may be
// sent from any thread while another one waits, through the Child or through a
// Signaller taken from it; both do nothing once the child has been reaped, so a signal
// never reaches a process that merely inherited the number.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsy::subprocess {

using Environ = std::map<std::string, std::string>;

// What one standard stream of the child is connected to.
enum class Stdio {
    inherit,  // the parent's own descriptor
    null,     // the null device
    pipe,     // a new pipe; the parent's end is close-on-exec
    fd,       // a descriptor the caller gives (SpawnOptions::*_fd); the caller keeps it
};

struct SpawnOptions {
    std::vector<std::string> argv{};        // argv[0] is the program
    std::optional<Environ> env{};           // none: the parent's environment
    // The child changes into it before the program is executed, so a relative program
    // path is taken relative to this folder.
    std::optional<std::filesystem::path> cwd{};
    Stdio stdin_mode = Stdio::null;         // tools never read the terminal by accident
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool stderr_to_stdout = false;          // 2>&1; stderr_mode is then not used
    bool new_process_group = true;
    // Look argv[0] up on PATH when it has no '/': the PATH of the explicit environment
    // when one is given (the default search path when it has none), else the parent's.
    bool search_path = false;
    // The child is killed (SIGKILL) when the thread that starts it ends, the process
    // killed with it: a tool writing into the project never outlives the command that
    // started it. Only for a child that the starting thread waits for to the end.
    bool die_with_parent = false;
};

namespace detail {
struct ChildState;
}

// The pauses of a wait that can only look for a child's end, without a descriptor that
// wakes it: from 1 ms, doubling up to 20 ms, so a quick end is seen at once and a long one
// costs a few wake-ups a second.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;
    // The next pause, never past the deadline; none once the deadline has passed.
    std::optional<std::chrono::milliseconds> next(std::optional<Clock::time_point> deadline);
    // Sleeps the next pause; false once the deadline has passed.
    bool sleep(std::optional<Clock::time_point> deadline);

private:
    std::chrono::milliseconds pause_{1};
};

// Sends signals to one child from any thread, also after the Child object is gone.
class Signaller {
public:
    Signaller() = default;
    pid_t pid() const;
    void send_signal(int sig) const;
    // The whole process group when the child has its own, else the child alone.
    void signal_group(int sig) const;

private:
    friend class Child;
    std::shared_ptr<detail::ChildState> state_;
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes the parent's pipe ends and the pidfd; does not wait for or stop the child.
    ~Child();

    pid_t pid() const { return pid_; }
    // -1 when the kernel gives none; waits then poll waitpid instead.
    int pidfd() const { return pidfd_; }
    // True when the child leads its own process group (its id is the child's pid).
    bool own_group() const { return own_group_; }
    // Parent ends of the pipes, -1 when that stream is not a pipe or was released.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();
    // Hands the descriptor over to the caller, who closes it.
    int release_stdout();
    int release_stderr();

    // Exit code once the child ended: its status, or minus the signal that ended it.
    // With a timeout, none when it is still running then. Safe to call repeatedly.
    // Throws std::system_error when the child cannot be waited for (someone else
    // reaped it, or this object holds no child).
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    std::optional<int> poll() { return wait(std::chrono::milliseconds(0)); }
    bool running() { return !poll().has_value(); }
    std::optional<int> returncode() const { return code_; }
    // Whether the child has ended, without reaping it: a zombie counts, and so does a child
    // already reaped (by a wait on this handle or on another road). Never blocks. A Child
    // that holds no process counts as ended.
    bool exited() const;
    // Waits until exited() or the timeout; nothing is reaped, so the process id and group
    // stay this process's until a wait reaps them. True when the child ended. With a pidfd
    // the end wakes the wait; without one it is looked for with pauses that double from
    // 1 ms up to 20 ms, so a quick end is seen at once and a long wait costs few wake-ups.
    bool wait_exited(std::chrono::milliseconds timeout) const;

    void send_signal(int sig);
    // The signal to the child's whole process group (the child alone when it has none).
    void signal_group(int sig);
    void terminate() { send_signal(15); }
    void kill() { send_signal(9); }
    // For stopping the child from another thread while this one waits on it.
    Signaller signaller() const;

private:
    friend Child spawn(const SpawnOptions& options);
    bool try_reap();
    void close_all() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool own_group_ = false;
    std::optional<int> code_;
    std::string program_;
    std::shared_ptr<detail::ChildState> state_;
};

// Starts the child. Throws std::system_error naming the program when it cannot start
// (no such file, not executable, bad working folder, named too in that case), and
// tsy::ValueError for an empty argument vector or a NUL byte or misplaced '=' in an
// argument or environment entry. A failed start leaves no process behind.
Child spawn(const SpawnOptions& options);

struct RunResult {
    int exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs to the end with standard output and error captured (stdin on the null device
// unless the options say otherwise; a stdin pipe is closed at once). Both streams are
// read together, so a child that fills one while the other is being read never stalls.
// On timeout the process group (the child alone without one) is killed and reaped,
// timed_out set, and what was read until then kept.
RunResult run(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The process environment as a map.
Environ current_environ();

// Whether a process with this id exists now (signal 0 reaches it, or it exists and belongs
// to another user). The id may have been reused since it was written down. False for ids
// below 1.
bool process_exists(std::int64_t pid);

// SIGPIPE ignored for the whole process, so writing to a dead child's pipe gives EPIPE
// instead of ending the application. Children get the default action back.
void ignore_sigpipe();

}  // namespace tsy::subprocess
