/*
 * Ends a child process in two stages: a stop file asks it to finish, and after a grace period its
 * whole process group is killed. The file's existence is the entire message, so both sides need
 * only agree on the path from new_stop_file, which stop_requested then looks for.
 * stop_process_tree writes the file, waits, kills and finally removes it.
 */
#include "backend/base/proc_handles.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "backend/base/atomic_io.h"
#include "backend/base/logging.h"
#include "backend/base/random.h"

namespace fs = std::filesystem;

namespace tsy::proc_handles {
namespace {

using Clock = std::chrono::steady_clock;

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.engine_host.proc_handles");
    return logger;
}

std::chrono::milliseconds to_ms(double seconds) {
    // Written as a negation so that NaN also gives no wait. The cap below keeps the conversion to
    // an integer in range, and rounding up keeps a tiny grace from becoming 0.
    if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(seconds, 1e7) * 1000.0)));
}

// True once the child has exited (a zombie counts), false when the grace ran out.
bool wait_for_exit(const subprocess::Child& proc, double grace_sec) {
    const auto deadline = Clock::now() + to_ms(grace_sec);
    if (proc.pidfd() >= 0) {
        while (true) {
            // Worked out afresh on each turn, so a poll interrupted by a signal continues with the
            // time left and not the full grace.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
            pollfd p{proc.pidfd(), POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
        }
    }
    // No pidfd: look without reaping, so the id stays the child's until its owner reaps it.
    while (true) {
        // Zeroed because waitid also returns 0 under WNOHANG when nothing has exited; only a
        // matching si_pid tells the two apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(proc.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == proc.pid())
            return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string new_stop_file(const std::string& stem) {
    const fs::path folder = fs::temp_directory_path() / "tessaly-engine-stop";
    fs::create_directories(folder);
    // Only the folder is created. Creating the file too would already count as a stop request.
    const std::string name =
        stem + "-" + std::to_string(::getpid()) + "-" + random::uuid4_hex().substr(0, 12) + ".stop";
    return (folder / name).string();
}

bool stop_requested(const std::string& stop_file) {
    if (stop_file.empty()) return false;
    std::error_code ec;
    // With the error code overload, a path that cannot be examined reads as no request instead of
    // throwing.
    return fs::exists(stop_file, ec);
}

void stop_process_tree(const subprocess::Child& proc, const std::optional<std::string>& stop_file,
                       double grace_sec) {
    const bool have_stop_file = stop_file && !stop_file->empty();
    if (have_stop_file) {
        try {
            atomic_io::write_text(*stop_file, "stop\n");
        } catch (const std::exception& e) {
            // A failed write does not end the stop: the wait and the kill still follow.
            log().debug("could not write the stop file %s: %s", *stop_file, e.what());
        }
    }
    if (proc.pid() > 0) {
        // Without a stop file the child has not been asked to finish, so it gets no grace. The
        // result is ignored because the kill follows either way.
        if (have_stop_file) wait_for_exit(proc, grace_sec);
        // Also after a clean exit: helpers of the child may still hold its pipes.
        proc.signaller().signal_group(SIGKILL);
    }
    // Removed last, since the child must be able to find it throughout the grace period.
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
