#include "backend/holefill/move_replace.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/publish_fence.h"

namespace tsy::holefill {

namespace fs = std::filesystem;

namespace {

// The move between volumes: a copy, complete before the source goes. A copy that fails
// takes its partial tree with it, so that `dst` never holds half a result.
void copy_then_delete(const fs::path& src, const fs::path& dst) {
    try {
        atomic_io::copy_tree(src, dst, /*keep_times=*/true);
    } catch (...) {
        held_folder::remove_tree(dst);
        throw;
    }
    if (const std::error_code ec = held_folder::remove_tree(src))
        throw fs::filesystem_error("cannot remove " + src.string(), src, ec);
}

}  // namespace

void _move_replace(const fs::path& src, const fs::path& dst) {
    // Both folders reached as the run holds them (below its pinned folders one name at a
    // time, no link followed), so that a folder swapped for a link meanwhile neither loses
    // another folder's entry nor receives the result.
    const held_folder::HeldFolder from = held_folder::HeldFolder::open(src.parent_path());
    const held_folder::HeldFolder to = held_folder::HeldFolder::open(dst.parent_path());
    const std::string a = src.filename().string(), b = dst.filename().string();
    struct stat st {};
    if (::fstatat(to.fd(), b.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Removed as a file: a link goes and its target stays; a folder is refused.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : ::unlinkat(to.fd(), b.c_str(), 0) != 0 ? errno : 0;
        if (err != 0)
            throw fs::filesystem_error("cannot remove " + dst.string(), dst,
                                       std::error_code(err, std::generic_category()));
    }
    if (::fstatat(from.fd(), a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        throw fs::filesystem_error("cannot move " + src.string(), src, dst, std::error_code(err, std::generic_category()));
    }
    // A result put in place of the run's own by a link is never moved into the delivery.
    if (S_ISLNK(st.st_mode))
        throw fs::filesystem_error("cannot move " + src.string() + ": it is a link, which is never followed", src, dst,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    publish_fence::check(dst);
    if (::renameat(from.fd(), a.c_str(), to.fd(), b.c_str()) == 0) return;
    const int rename_errno = errno;
    // A source that is not there cannot be copied either.
    if (rename_errno == ENOENT && ::fstatat(from.fd(), a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("cannot move " + src.string(), src, dst,
                                   std::error_code(rename_errno, std::generic_category()));
    copy_then_delete(src, dst);
}

}  // namespace tsy::holefill
