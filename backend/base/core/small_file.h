#pragma once
// The one reader of small files that come from outside the program (records, settings,
// requests, sidecars): opened without blocking, checked to be a regular file and read
// with a bound, so that a FIFO, a device or a link to /dev/zero in a received folder is
// refused at once instead of hanging or exhausting memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tsy::small_file {

// The bytes of `path`, a regular file of at most `max_bytes`. With `follow_link` false a
// symbolic link at `path` is refused, not followed. Anything but a regular file, or a
// file over `max_bytes`, is refused unread with a ValueError "<what> <path> ..." saying
// why; a folder and every other operating-system failure raise filesystem_error naming
// the path.
std::string read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes, bool follow_link,
                            const std::string& what);

// The same, read again as the file system's server has it now: the reads go around the
// client's cached pages, which on a network file system may still hold the file the name
// held before another host replaced it, or its size then. For a record that did not parse,
// before it is taken for what the file holds. Where the file system has no such reads (a
// tmpfs), read as any other.
std::string read_small_file_afresh(const std::filesystem::path& path, std::uintmax_t max_bytes, bool follow_link,
                                   const std::string& what);

// Makes the reads of the open file `fd` go around its file system client's cached pages
// (O_DIRECT), after asking the server for its size; false, and the reads left as they were, where the file system cannot. Such
// reads go into an AlignedBlock, from the file's start or from where one ended.
bool read_around_cache(int fd) noexcept;
// Undoes read_around_cache; false when that cannot be done.
bool read_through_cache(int fd) noexcept;
struct AlignedBlock {
    static constexpr std::size_t SIZE = 64 * 1024;
    alignas(4096) char data[SIZE];
};

// The bound for a record of a project (a track record, run settings, a stamp, a
// manifest): far above what the program writes, far below what would hurt.
inline constexpr std::uintmax_t RECORD_MAX_BYTES = 16 * 1024 * 1024;

// The first `max_bytes` (or fewer) of `path`, a regular file of any size, opened and
// refused as read_small_file does: for a look at a file's kind before a library or a
// program opens it.
std::string read_file_head(const std::filesystem::path& path, std::uintmax_t max_bytes, bool follow_link,
                           const std::string& what);

// Refuses, as read_small_file does, anything at `path` that is not a regular file (a
// FIFO, a device, a socket; a link too when `follow_link` is false), without opening it:
// for a file another library opens by name. A folder or a missing file raises
// filesystem_error naming the path.
void check_regular_file(const std::filesystem::path& path, bool follow_link, const std::string& what);

// Up to `n` bytes of the open file `fd` from `at` (fewer at its end or on an error): for a
// header walked on the one descriptor a file was judged on.
std::string read_at(int fd, std::uint64_t at, std::size_t n);

// Closes a descriptor (none when negative) when it goes.
struct ClosesFd {
    int fd;
    explicit ClosesFd(int descriptor) : fd(descriptor) {}
    ClosesFd(const ClosesFd&) = delete;
    ClosesFd& operator=(const ClosesFd&) = delete;
    ~ClosesFd();
};

// "4 MiB" for whole MiB, "<n> bytes" otherwise: how a refusal states a bound.
std::string size_words(std::uintmax_t bytes);

// What a file-system entry of this mode is, for a refusal that names it ("a FIFO",
// "a character device", ...).
std::string kind_of(unsigned mode);

}  // namespace tsy::small_file
