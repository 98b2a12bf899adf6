#include "backend/base/core/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"

namespace tsy::small_file {

namespace fs = std::filesystem;

std::string size_words(std::uintmax_t bytes) {
    constexpr std::uintmax_t mib = 1024 * 1024;
    if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string kind_of(unsigned mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "no regular file";
}

namespace {

// The status of the open file `fd` as its file system has it now. A network file system's
// client may keep a size it cached before another host replaced the file; the kernel reads
// no further than that size, and the content would come back cut short.
int fresh_fstat(int fd, struct stat* st) {
    struct statx now {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_MODE | STATX_SIZE, &now) != 0)
        return ::fstat(fd, st);
    st->st_mode = now.stx_mode;
    st->st_size = static_cast<off_t>(now.stx_size);
    return 0;
}

[[noreturn]] void os_failure(const fs::path& path, int err) {
    throw fs::filesystem_error("cannot read", path, std::error_code(err, std::generic_category()));
}

// Refuses what is not a regular file of at most `max_bytes`; a folder is an
// operating-system failure of the read, as reading it would be.
void check_small_regular(const struct stat& st, const fs::path& path, std::uintmax_t max_bytes,
                         const std::string& what) {
    if (S_ISDIR(st.st_mode)) os_failure(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw ValueError(what + " " + path.string() + " is not a regular file (" + kind_of(st.st_mode) + ")");
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        throw ValueError(what + " " + path.string() + " is larger than " + size_words(max_bytes) + " (" +
                         std::to_string(st.st_size) + " bytes)");
}

// The bytes of a regular file: all of them (refused over `max_bytes`) or, with `head`, the
// first `max_bytes` of a file of any size.
std::string read_regular(const fs::path& path, std::uintmax_t max_bytes, bool follow_link, const std::string& what,
                         bool head, bool afresh = false) {
    const std::uintmax_t size_bound = head ? UINTMAX_MAX : max_bytes;
    // A file of a folder a job holds is reached through the folder held, whatever its path
    // leads to now, and never through a link at its own name.
    std::optional<held_folder::HeldFolder> held;
    try {
        held = held_folder::pinned_folder(path.parent_path());
    } catch (const fs::filesystem_error& e) {
        os_failure(path, e.code().value());
    }
    const std::string leaf = path.filename().string();
    const bool nofollow = held || !follow_link;
    // Looked at before it is opened: opening a device may itself do something.
    struct stat st {};
    const int looked = held ? ::fstatat(held->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                            : follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0) os_failure(path, errno);
    if (S_ISLNK(st.st_mode)) throw ValueError(what + " " + path.string() + " is not a regular file (a symbolic link)");
    check_small_regular(st, path, size_bound, what);
    const int how = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0);
    int fd;
    do fd = held ? ::openat(held->fd(), leaf.c_str(), how) : ::open(path.c_str(), how);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP && nofollow)
            throw ValueError(what + " " + path.string() + " is not a regular file (a symbolic link)");
        os_failure(path, errno);
    }
    // The name may have been given to something else between the look and the open.
    std::string bytes;
    try {
        struct stat opened {};
        if (fresh_fstat(fd, &opened) != 0) os_failure(path, errno);
        check_small_regular(opened, path, size_bound, what);
        bytes.resize(static_cast<std::size_t>(
            std::min<std::uintmax_t>(static_cast<std::uintmax_t>(opened.st_size) + 1, max_bytes + (head ? 0 : 1))));
        std::size_t got = 0;
        bool direct = afresh && read_around_cache(fd);
        if (direct) {
            // Through an aligned block, to the end the server knows: the size the client
            // gave may be the one it cached.
            const auto block = std::make_unique<AlignedBlock>();
            for (;;) {
                const ssize_t n = ::read(fd, block->data, AlignedBlock::SIZE);
                if (n < 0 && errno == EINVAL && got == 0) {
                    // Taken, but not for this file: read as any other.
                    direct = !read_through_cache(fd);
                    if (direct) os_failure(path, EINVAL);
                    break;
                }
                if (n < 0) {
                    if (errno == EINTR) continue;
                    os_failure(path, errno);
                }
                if (n == 0) break;
                if (got + static_cast<std::size_t>(n) > max_bytes)
                    throw ValueError(what + " " + path.string() + " is larger than " + size_words(max_bytes) +
                                     " (it grew while it was read)");
                if (got + static_cast<std::size_t>(n) > bytes.size()) bytes.resize(got + static_cast<std::size_t>(n));
                std::copy_n(block->data, n, bytes.data() + got);
                got += static_cast<std::size_t>(n);
            }
        }
        while (!direct) {
            if (head && got >= max_bytes) break;
            if (got == bytes.size()) {
                if (got > max_bytes)
                    throw ValueError(what + " " + path.string() + " is larger than " + size_words(max_bytes) +
                                     " (it grew while it was read)");
                bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(max_bytes) + 1));
            }
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                os_failure(path, errno);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(head ? std::min<std::size_t>(got, static_cast<std::size_t>(max_bytes)) : got);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::string read_small_file(const fs::path& path, std::uintmax_t max_bytes, bool follow_link, const std::string& what) {
    return read_regular(path, max_bytes, follow_link, what, false);
}

std::string read_small_file_afresh(const fs::path& path, std::uintmax_t max_bytes, bool follow_link,
                                   const std::string& what) {
    return read_regular(path, max_bytes, follow_link, what, false, /*afresh=*/true);
}

bool read_around_cache(int fd) noexcept {
    // Its size asked of the server first: a client ends its reads at the size it cached.
    struct statx now {};
    (void)::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &now);
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_DIRECT) != 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0);
}

bool read_through_cache(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_DIRECT) == 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0);
}

std::string read_file_head(const fs::path& path, std::uintmax_t max_bytes, bool follow_link, const std::string& what) {
    return read_regular(path, max_bytes, follow_link, what, true);
}

void check_regular_file(const fs::path& path, bool follow_link, const std::string& what) {
    struct stat st {};
    if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) os_failure(path, errno);
    check_small_regular(st, path, UINTMAX_MAX, what);
}

std::string read_at(int fd, std::uint64_t at, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

ClosesFd::~ClosesFd() {
    if (fd >= 0) ::close(fd);
}

}  // namespace tsy::small_file
