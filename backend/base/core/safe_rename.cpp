/*
 * Moves a name without replacing an existing target, working relative to open folder descriptors.
 * rename_no_replace opens both parent folders and hands them to rename_no_replace_at, which passes
 * the publish fence, tries renameat2 and turns to a hard link followed by an unlink where the
 * no-replace flag is not supported.
 */
#include "backend/base/core/safe_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/publish_fence.h"

namespace tsy::safe_rename {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

void link_then_unlink_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                         const fs::path& shown_from, const fs::path& shown_to) {
    // A hard link fails on an existing target just as the no-replace rename does.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0)
        throw fs::filesystem_error("cannot rename", shown_from, shown_to, last_error());
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
        // Saved first, because the unlink that takes the new name back may overwrite errno.
        const std::error_code ec = last_error();
        ::unlinkat(to_dir, to.c_str(), 0);
        throw fs::filesystem_error("cannot rename", shown_from, shown_to, ec);
    }
}

// The folders of `from` and `to`, held as every folder a job checked is reached.
struct Folders {
    // Callers keep this object in a named local, so that both folders stay held until the last
    // call on their descriptors.
    held_folder::HeldFolder from, to;
    Folders(const fs::path& a, const fs::path& b)
        : from(held_folder::HeldFolder::open(a.parent_path())), to(held_folder::HeldFolder::open(b.parent_path())) {}
};

}  // namespace

namespace detail {

// Goes straight to the link route, without trying renameat2 or consulting the fence.
void link_then_unlink(const fs::path& from, const fs::path& to) {
    const Folders held(from, to);
    link_then_unlink_at(held.from.fd(), from.filename().string(), held.to.fd(), to.filename().string(), from, to);
}

}  // namespace detail

void rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                          const fs::path& shown_from, const fs::path& shown_to) {
    // Comes before any name changes, so an exception from it leaves both names as they were.
    publish_fence::check(shown_to);
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // Linux gives EINVAL when the file system lacks the flag and ENOSYS when the kernel lacks the
    // call. Any other error, such as EEXIST for a taken target, is final.
    if (errno != EINVAL && errno != ENOSYS)
        throw fs::filesystem_error("cannot rename", shown_from, shown_to, last_error());
    link_then_unlink_at(from_dir, from, to_dir, to, shown_from, shown_to);
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    const Folders held(from, to);
    rename_no_replace_at(held.from.fd(), from.filename().string(), held.to.fd(), to.filename().string(), from, to);
}

}  // namespace tsy::safe_rename
