#include "backend/base/core/safe_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/base/core/publish_fence.h"

namespace tsy::safe_rename {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

namespace detail {

void link_then_unlink(const fs::path& from, const fs::path& to) {
    // A hard link fails on an existing target just as the no-replace rename does.
    if (::link(from.c_str(), to.c_str()) != 0) throw fs::filesystem_error("cannot rename", from, to, last_error());
    if (::unlink(from.c_str()) != 0) {
        const std::error_code ec = last_error();
        ::unlink(to.c_str());
        throw fs::filesystem_error("cannot rename", from, to, ec);
    }
}

}  // namespace detail

void rename_no_replace(const fs::path& from, const fs::path& to) {
    publish_fence::check(to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) throw fs::filesystem_error("cannot rename", from, to, last_error());
    detail::link_then_unlink(from, to);
}

}  // namespace tsy::safe_rename
