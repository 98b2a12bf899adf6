#pragma once
// A small file system of its own mounted on a folder for the time of a test, to see what
// every writer does when the disk fills. Mounting needs the right to mount (root, or a
// namespace that grants it); a test that cannot mount skips saying why.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace tsy::testing {

class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::filesystem::path& at, std::uintmax_t bytes = 512 * 1024) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    // Why it could not be mounted, for the skip.
    std::string why() const { return "cannot mount a file system here: " + why_; }
    // Fills it up with one file, leaving about `leave` bytes; false when it never filled.
    bool fill(const std::filesystem::path& filler, std::size_t leave = 0) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string block(4096, 'x');
        bool full = false;
        for (int i = 0; i < 1 << 20 && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
        if (full && leave > 0) {
            const off_t size = ::lseek(fd, 0, SEEK_END);
            full = ::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0) == 0;
        }
        ::close(fd);
        return full;
    }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tsy::testing
