#include "backend/base/core/atomic_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>

namespace tsy::atomic_io {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_counter{0};

// Longest file name the usual Linux file systems accept.
constexpr std::size_t kNameMax = NAME_MAX;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

[[noreturn]] void fail(const std::string& what, const fs::path& target, const fs::path& tmp,
                       std::error_code ec) {
    if (tmp.empty()) throw fs::filesystem_error(what, target, ec);
    throw fs::filesystem_error(what, target, tmp, ec);
}

void remove_quietly(const fs::path& p) {
    if (!p.empty()) ::unlink(p.c_str());
}

// Cuts a byte string to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& s, std::size_t n) {
    if (s.size() <= n) return s;
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Makes the temporary file with O_EXCL so that no two writers ever share one; returns its
// open descriptor and path.
int create_temp(const fs::path& target, fs::path& tmp) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        tmp = detail::temp_name(target, g_counter.fetch_add(1));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno == EEXIST || errno == EINTR) continue;
        std::error_code ec = last_error();
        fs::path failed = tmp;
        tmp.clear();
        fail("cannot create temporary file for", target, failed, ec);
    }
    fs::path failed = tmp;
    tmp.clear();
    fail("cannot create temporary file for", target, failed,
         std::make_error_code(std::errc::file_exists));
}

void write_all(int fd, std::string_view data, const fs::path& target, const fs::path& tmp) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", target, tmp, last_error());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void sync_and_close(int fd, const fs::path& target, const fs::path& tmp) {
    if (::fsync(fd) != 0) {
        std::error_code ec = last_error();
        ::close(fd);
        fail("cannot flush file", target, tmp, ec);
    }
    if (::close(fd) != 0) fail("cannot write file", target, tmp, last_error());
}

// Makes the rename itself durable; a failure here loses nothing that a reader could see,
// so it is not reported.
void sync_folder(const fs::path& target) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void move_into_place(const fs::path& tmp, const fs::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        fail("cannot replace file", target, tmp, last_error());
    sync_folder(target);
}

}  // namespace

namespace detail {

fs::path image_staging_name(const fs::path& target, unsigned long counter) {
    return target.parent_path() / (target.stem().string() + ".tmp." + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter) + target.extension().string());
}

fs::path temp_name(const fs::path& target, unsigned long counter) {
    const std::string name = target.filename().string();
    const std::string ext = target.extension().string();
    const std::string tag = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
    // Keep the result within one file-name length: shorten the copied name, never the
    // tag or the extension.
    const std::size_t fixed = 1 + tag.size() + ext.size();
    const std::size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
    std::string leaf = "." + cut_utf8(name, room) + tag + ext;
    return target.parent_path() / leaf;
}

}  // namespace detail

void write_bytes(const fs::path& target, std::string_view data) {
    fs::path tmp;
    int fd = create_temp(target, tmp);
    try {
        try {
            write_all(fd, data, target, tmp);
        } catch (...) {
            ::close(fd);
            throw;
        }
        sync_and_close(fd, target, tmp);
        move_into_place(tmp, target);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

void write_text(const fs::path& target, std::string_view text) { write_bytes(target, text); }

void replace_with(const fs::path& target, const std::function<void(const fs::path& tmp)>& writer) {
    fs::path tmp;
    ::close(create_temp(target, tmp));
    try {
        writer(tmp);
        // Flush what the writer left; the file must still be there under its name.
        int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot open written file", target, tmp, last_error());
        sync_and_close(fd, target, tmp);
        move_into_place(tmp, target);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

void atomic_replace(const fs::path& tmp, const fs::path& target) {
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open the finished file", target, tmp, last_error());
    if (::fsync(fd) != 0) {
        const std::error_code ec = last_error();
        ::close(fd);
        fail("cannot flush the finished file", target, tmp, ec);
    }
    ::close(fd);
    move_into_place(tmp, target);
}

std::string read_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot read file", path, last_error());
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec = last_error();
            ::close(fd);
            throw fs::filesystem_error("cannot read file", path, ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tsy::atomic_io
