/*
 * Answers questions about paths through error codes instead of exceptions, and sorts storage that
 * is out of reach from a plain absence. Both wider checks, on an exception and on a path, rest on
 * the one list of errno values.
 */
#include "backend/base/core/fs_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "backend/base/core/errors.h"

namespace fs = std::filesystem;

namespace tsy::fs_util {

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // The status call fills ec before `!ec` is read, so this order must stay.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool unreachable(int err) {
    switch (err) {
        case EIO:
        case ENOTCONN:
        case ESTALE:
        case ETIMEDOUT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
        case ECONNRESET:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

bool unreachable(const std::exception& failure) {
    return holds_in_chain(failure, [](const std::exception& e) {
        const auto* os = dynamic_cast<const std::system_error*>(&e);
        // The number is an errno value only in these two categories; elsewhere the same number can
        // mean something else.
        return os && (os->code().category() == std::generic_category() || os->code().category() == std::system_category()) &&
               unreachable(os->code().value());
    });
}

int unreachable_at(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return 0;
    const int err = errno;
    // ENOENT gives 0, as a plain absence is an answer.
    return unreachable(err) ? err : 0;
}

fs::path abs_normal(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path n = abs.lexically_normal();
    // "/clips/a/../b/" normalizes to "/clips/b/", whose file name is empty; its parent is
    // "/clips/b". The root stays "/".
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

}  // namespace tsy::fs_util
