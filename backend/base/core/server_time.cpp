/*
 * Learns a file server's clock by writing a marker file, syncing it and reading its modification
 * time back. now_in does this inside a held folder and converts the stamp with from_timespec, then
 * adds a process-wide skew that is zero unless a ScopedServerSkew has set it.
 */
#include "backend/base/core/server_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/held_folder.h"

namespace fs = std::filesystem;

namespace tsy::server_time {

namespace {
std::atomic<std::chrono::nanoseconds::rep> skew_ns{0};
}  // namespace

namespace detail {
// The exchange stores the new skew and returns the old one in one step; nested scopes must end in
// reverse order to restore it.
ScopedServerSkew::ScopedServerSkew(std::chrono::nanoseconds skew)
    : previous_(std::chrono::nanoseconds(skew_ns.exchange(skew.count()))) {}
ScopedServerSkew::~ScopedServerSkew() { skew_ns.store(previous_.count()); }
}  // namespace detail

fs::file_time_type from_timespec(long long seconds, long nanoseconds) {
    const std::chrono::sys_time<std::chrono::nanoseconds> at{std::chrono::seconds(seconds) +
                                                             std::chrono::nanoseconds(nanoseconds)};
    // The system and file clocks may count from different epochs, so from_sys converts the time
    // point instead of its count being copied.
    return std::chrono::time_point_cast<fs::file_time_type::duration>(std::chrono::file_clock::from_sys(at));
}

fs::file_time_type now_in(const fs::path& folder) {
    const held_folder::HeldFolder held = held_folder::HeldFolder::open(folder);
    // Always throws; the return type only lets callers write it as a return statement.
    const auto fail = [&](const std::string& what, int error) -> fs::file_time_type {
        throw fs::filesystem_error("cannot read the file server's time: " + what, folder,
                                   std::error_code(error, std::generic_category()));
    };
    // A taken name or an interrupted open uses up one attempt and the next takes a new counter
    // value; any other open error ends the call at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name =
            atomic_io::detail::temp_name(folder / "server-time", atomic_io::detail::next_counter()).filename().string();
        const int fd = ::openat(held.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return fail("no marker could be made", errno);
        }
        // A write, flushed, has the server stamp the file (a network client may carry its
        // own time on a bare create); the stamp is then read back from the server.
        int error = 0;
        struct stat st {};
        // A short write sets no errno, so it is cleared here and EIO is reported instead of a
        // stale code.
        errno = 0;
        if (::write(fd, "\n", 1) != 1 || ::fsync(fd) != 0 || ::fstat(fd, &st) != 0) error = errno ? errno : EIO;
        ::close(fd);
        ::unlinkat(held.fd(), name.c_str(), 0);
        // Tested only after the close and unlink, so the marker's removal is attempted on failure
        // too.
        if (error) return fail("the marker could not be written", error);
        return from_timespec(static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec)) +
               std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::nanoseconds(skew_ns.load()));
    }
    return fail("no free marker name", EEXIST);
}

}  // namespace tsy::server_time
