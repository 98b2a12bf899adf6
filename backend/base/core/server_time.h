#pragma once
// The time of the file server. Hosts that share a folder do not share a clock: one may run
// minutes or a day ahead of the server, and any clock may be stepped. A file's time is
// therefore compared only with another time the same server stamped, never with this
// host's clock; what is ordered by age is ordered by those stamps.
#include <chrono>
#include <filesystem>

namespace tsy::server_time {

// The time the file system that holds `folder` stamps on what is written there now: the
// modification time of a small marker file made in `folder` for the purpose, read back
// from the file system and removed again. A file of that folder whose modification time
// is not before it was written after this call. The marker is made exclusively under a
// staging name (atomic_io), so that a sweep takes it should a crash leave it. The folder
// is reached as held_folder::HeldFolder::open reaches it (through a pin that covers it).
// filesystem_error naming the folder when no marker can be made there.
std::filesystem::file_time_type now_in(const std::filesystem::path& folder);

// The modification time in `st_mtim` form (seconds and nanoseconds since the epoch) as a
// file time, the way std::filesystem::last_write_time gives it.
std::filesystem::file_time_type from_timespec(long long seconds, long nanoseconds);

namespace detail {
// For tests: while one lives, now_in gives the marker's stamp moved by `skew`, as a file
// server whose clock is that far from this host's would have stamped it; the test moves
// the stamps of the files it makes by as much.
class ScopedServerSkew {
public:
    explicit ScopedServerSkew(std::chrono::nanoseconds skew);
    ~ScopedServerSkew();
    ScopedServerSkew(const ScopedServerSkew&) = delete;
    ScopedServerSkew& operator=(const ScopedServerSkew&) = delete;

private:
    std::chrono::nanoseconds previous_;
};
}  // namespace detail

}  // namespace tsy::server_time
