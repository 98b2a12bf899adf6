#include "backend/project/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "backend/base/core/atomic_io.h"

namespace fs = std::filesystem;

namespace tsy::project::detail {

void copy_with_times(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot copy", src, dst, std::error_code(errno, std::generic_category()));
    atomic_io::replace_with(dst, [&](const fs::path& tmp) {
        fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
        if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0)
            throw fs::filesystem_error("cannot set permissions", tmp, std::error_code(errno, std::generic_category()));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0)
            throw fs::filesystem_error("cannot set times", tmp, std::error_code(errno, std::generic_category()));
    });
}

}  // namespace tsy::project::detail
