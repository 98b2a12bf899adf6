#include "backend/holefill/move_replace.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <unistd.h>

#include "backend/base/core/atomic_io.h"

namespace tsy::holefill {

namespace fs = std::filesystem;

namespace {

// The move between volumes: a copy, complete before the source goes. A copy that fails
// takes its partial tree with it, so that `dst` never holds half a result.
void copy_then_delete(const fs::path& src, const fs::path& dst) {
    try {
        atomic_io::copy_tree(src, dst, /*keep_times=*/true);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dst, ec);
        throw;
    }
    fs::remove_all(src);
}

}  // namespace

void _move_replace(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (fs::exists(dst, ec)) {
        // Removed as a file: a link goes and its target stays; a folder is refused.
        if (::unlink(dst.c_str()) != 0)
            throw fs::filesystem_error("cannot remove " + dst.string(), dst,
                                       std::error_code(errno, std::generic_category()));
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    const int rename_errno = errno;
    // A source that is not there cannot be copied either.
    if (rename_errno == ENOENT && !fs::exists(fs::symlink_status(src)))
        throw fs::filesystem_error("cannot move " + src.string(), src, dst,
                                   std::error_code(rename_errno, std::generic_category()));
    copy_then_delete(src, dst);
}

}  // namespace tsy::holefill
