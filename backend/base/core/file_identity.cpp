/*
 * Builds a file's key from a single stat call, so that all five fields describe the same moment.
 */
#include "backend/base/core/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tsy::file_identity {

std::string FileKey::text() const { return fmt::format("{}:{}:{}:{}:{}", device, inode, size, mtime_ns, ctime_ns); }

FileKey file_key(const std::filesystem::path& path) {
    struct stat st {};
    // stat leaves its reason in errno, which goes into the exception's code for callers to test.
    if (::stat(path.c_str(), &st) != 0)
        throw std::filesystem::filesystem_error("cannot examine the file", path,
                                                std::error_code(errno, std::generic_category()));
    FileKey key;
    key.device = static_cast<std::uint64_t>(st.st_dev);
    key.inode = static_cast<std::uint64_t>(st.st_ino);
    key.size = static_cast<std::int64_t>(st.st_size);
    // Seconds are widened to 64 bits before the multiplication; 12 s and 5 ns give 12000000005.
    key.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    key.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return key;
}

}  // namespace tsy::file_identity
