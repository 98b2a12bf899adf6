/*
 * Takes request lines from a descriptor, ends that wait on SIGINT, ends the process when its
 * parent has gone, and caps or releases CUDA memory. next() cuts lines out of a buffer that fill()
 * tops up with read(). The signal handler and fill() share a flag and a pipe: the flag records the
 * interrupt, the pipe wakes poll(). Both work only once install_interrupt_handler() has run.
 * Nothing here clears the flag, so after an interrupt each later fill() throws Interrupted until
 * end of input has been seen.
 */
#include "cli/server_base/base_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/device_probe.h"

namespace tsy::base_server {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("cli.server_base");
    return logger;
}

volatile std::sig_atomic_t interrupt_seen = 0;
// Written by the handler, so that an interrupt that comes just before the reader starts
// waiting still ends the wait.
int interrupt_pipe[2] = {-1, -1};

// Does only what a signal handler may: sets a flag and calls write(). The flag is set first, so a
// reader woken by the byte finds it set. A full pipe may refuse the byte without harm, as bytes
// already waiting there wake poll().
void on_interrupt(int) {
    interrupt_seen = 1;
    if (interrupt_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
    }
}

constexpr std::size_t kChunk = 65536;

}  // namespace

CommandLines::CommandLines(CommandLinesOptions options) : options_(options) {}

// Drops the bytes already handed out, then appends what one successful read() gives. The buffer is
// grown by a whole chunk beforehand, so every way out must shrink it to the bytes really read;
// otherwise next() would take the zero padding for input.
bool CommandLines::fill() {
    if (eof_) return false;
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    while (true) {
        if (interrupt_seen) {
            buffer_.resize(old);
            throw Interrupted{};
        }
        // Without the handler installed there is no pipe, and read() below does the waiting alone.
        if (interrupt_pipe[0] >= 0) {
            pollfd waits[2] = {{options_.fd, POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
                const int err = errno;
                buffer_.resize(old);
                throw std::system_error(err, std::generic_category(), "waiting for a request line");
            }
            if (interrupt_seen) continue;
            // Nothing is ready after another signal cut poll() short, so wait again instead of
            // blocking in read(), where the pipe could not wake it. A hang-up also sets revents,
            // and read() then tells what happened.
            if (waits[0].revents == 0) continue;
        }
        const ssize_t n = ::read(options_.fd, buffer_.data() + old, kChunk);
        if (n > 0) {
            buffer_.resize(old + static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            buffer_.resize(old);
            eof_ = true;
            return false;
        }
        if (errno == EINTR) {
            if (interrupt_seen) {
                buffer_.resize(old);
                throw Interrupted{};
            }
            continue;
        }
        const int err = errno;
        buffer_.resize(old);
        throw std::system_error(err, std::generic_category(), "reading the request lines");
    }
}

std::optional<std::string> CommandLines::next() {
    // The one extra byte marks a line as too long. With a limit of 4, "abcd" comes back whole,
    // while "abcdefgh" comes back as "abcde", whose size 5 is over the limit.
    const std::size_t keep = options_.max_line_bytes + 1;
    std::string line;
    bool any = false;
    while (true) {
        if (start_ < buffer_.size()) {
            any = true;
            const std::size_t nl = buffer_.find('\n', start_);
            const std::size_t end = nl == std::string::npos ? buffer_.size() : nl;
            if (line.size() < keep) line.append(buffer_, start_, std::min(end - start_, keep - line.size()));
            // Moves past the whole piece, including bytes not kept, so the tail of an overlong
            // line is never taken for the next request.
            start_ = nl == std::string::npos ? buffer_.size() : nl + 1;
            if (nl != std::string::npos) return line;
        }
        if (!fill()) {
            // Input "ab" without a line feed gives "ab" and then none. An empty line is an empty
            // string, not none.
            if (any) return line;
            return std::nullopt;
        }
    }
}

CommandLines command_lines(CommandLinesOptions options) { return CommandLines(options); }

void install_interrupt_handler() {
    // The pipe exists before the handler is set, and a second call keeps it. O_NONBLOCK keeps the
    // handler's write() from ever blocking the process.
    if (interrupt_pipe[0] < 0 && ::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "making the interrupt pipe");
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait for a line must end
    ::sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return interrupt_seen != 0; }

void start_parent_watchdog(const std::string& name, double poll_seconds) {
    static std::once_flag started;
    std::call_once(started, [&] {
        const pid_t parent = ::getppid();
        // The period is at least 10 ms: 0.5 gives 500 ms, while zero, a negative number or NaN
        // gives 10 ms, so the loop never spins.
        const auto period = std::chrono::milliseconds(
            static_cast<long long>((poll_seconds > 0.01 ? poll_seconds : 0.01) * 1000.0));
        // The watch thread takes no signal meant for the server's loop: it is made with
        // every signal blocked.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            // Captured by value, because the detached thread outlives this call.
            std::thread([name, parent, period] {
                ::pthread_setname_np(::pthread_self(), "parent-watch");
                while (true) {
                    std::this_thread::sleep_for(period);
                    // An orphaned process is given a new parent, so a changed id means the first
                    // one has ended.
                    if (::getppid() != parent) {
                        const std::string line = "[" + name + "] parent process ended; exiting\n";
                        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
                        // Skips destructors and exit handlers, which could clash with the server's
                        // loop still running on another thread.
                        std::_Exit(0);
                    }
                }
            }).detach();
        } catch (const std::system_error& e) {
            // A room of few tasks (a control group's pids.max): the server still serves,
            // and one whose parent died ends at its next line, read or written, on the
            // pipes the parent held.
            log().warning("%s", worker_pool::thread_limit_words("the parent watch", e.code().message()) +
                                    "; the server goes on without it and ends when its pipes close");
        } catch (...) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });
}

void cap_card() {
    auto probe = device_probe::probe();
    if (!probe->cuda_available()) return;
    const char* raw = std::getenv("TESSALY_CUDA_MEM_FRACTION");
    if (raw == nullptr || values::strip_lower(raw).empty()) return;
    const std::optional<double> fraction = values::try_float(Json(std::string(raw)));
    // Written as !(x > 0.0) so that NaN is turned away too.
    if (!fraction || !(*fraction > 0.0) || *fraction > 1.0) {
        log().warning("Ignoring TESSALY_CUDA_MEM_FRACTION=%s: not a fraction in (0, 1]", values::repr(raw));
        return;
    }
    probe->set_per_process_memory_fraction(*fraction, probe->current_device());
    log().info("card share capped at %.2f", *fraction);
}

void cleanup_cuda(const CleanupCudaOptions& options) {
    auto probe = device_probe::probe();
    if (!probe->cuda_available()) {
        if (options.log) options.log("CUDA cleanup skipped: no CUDA device");
        return;
    }
    // Work still queued may hold memory, so it is waited for before the first reading and the
    // release.
    if (options.synchronize) probe->synchronize();
    const int device = probe->current_device();
    const std::uint64_t before = probe->memory_reserved(device);
    probe->empty_cache();
    const std::uint64_t after = probe->memory_reserved(device);
    if (options.log) {
        // The values are unsigned: had the reserve grown meanwhile, a plain subtraction would wrap
        // to a huge number, so 0 is reported.
        const double freed = static_cast<double>(before > after ? before - after : 0) / (1024.0 * 1024.0);
        options.log(fmt::format("CUDA cleanup: released {:.1f} MiB of cached memory", freed));
    }
}

}  // namespace tsy::base_server
