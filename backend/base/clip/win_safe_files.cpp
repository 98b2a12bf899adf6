#include "backend/base/clip/win_safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/server_time.h"

namespace fs = std::filesystem;

namespace tsy::win_safe_files {
namespace {

DeleteResult failure(const std::error_code& ec) { return DeleteResult{.deleted = false, .reason = ec.message()}; }

std::error_code error_of(int err) { return std::error_code(err, std::generic_category()); }

using ErrorFn = std::function<void(const fs::path&, const std::string&)>;

void tell(const ErrorFn& on_error, const fs::path& path, int err) {
    if (on_error) on_error(path, error_of(err).message());
}

// Empties the folder open at `fd` (shown as `shown`), depth first; false when an entry stayed.
bool empty_at(int fd, const fs::path& shown, const ErrorFn& on_error) {
    const auto names = held_folder::names_at(fd);
    if (!names) {
        tell(on_error, shown, errno);
        return false;
    }
    bool clean = true;
    for (const std::string& name : *names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            tell(on_error, shown / name, errno);
            clean = false;
            continue;
        }
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno == ENOENT) continue;
            tell(on_error, shown / name, errno);
            clean = false;
            continue;
        }
        const bool emptied = empty_at(sub, shown / name, on_error);
        ::close(sub);
        if (!emptied) {
            clean = false;
            continue;
        }
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            tell(on_error, shown / name, errno);
            clean = false;
        }
    }
    return clean;
}

// `path` without a trailing separator, so that its last name is the entry itself.
fs::path entry_path(const fs::path& path) {
    fs::path p = path.lexically_normal();
    if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
    return p;
}

}  // namespace

bool is_trash_name(std::string_view name) {
    return name.starts_with(TRASH_PREFIX) || name == PROJECTS_TRASH_NAME;
}

bool is_reparse_point(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) && !ec;
}

bool remove_tree_in(const held_folder::HeldFolder& parent, const std::string& name, const ErrorFn& on_error) {
    const fs::path shown = parent.path() / name;
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        tell(on_error, shown, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link (or a file) goes itself; what a link leads to is never touched.
        if (::unlinkat(parent.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
        tell(on_error, shown, errno);
        return false;
    }
    const int fd = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        tell(on_error, shown, errno);
        return false;
    }
    const bool emptied = empty_at(fd, shown, on_error);
    ::close(fd);
    // The folder itself is left quietly when an entry inside it stayed: that entry was named.
    if (!emptied) return false;
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    tell(on_error, shown, errno);
    return false;
}

DeleteResult safe_delete(const fs::path& path) {
    const fs::path entry = entry_path(path);
    const std::string name = entry.filename().string();
    // The file's folder as the job holds it (through a pin that covers it), so that a folder
    // swapped on the way never has another folder's file removed.
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::open(entry.parent_path());
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
            return DeleteResult{.reason = std::string(REASON_NOT_FOUND)};
        return failure(e.code());
    }
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DeleteResult{.reason = std::string(REASON_NOT_FOUND)};
        return failure(error_of(errno));
    }
    if (S_ISDIR(st.st_mode)) return DeleteResult{.reason = std::string(REASON_NOT_A_FILE)};
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return failure(error_of(errno));
    return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
}

held_folder::HeldFolder new_trash_batch_in(const held_folder::HeldFolder& trash_root) {
    // Named by the time the trash's file server gives, as the batch's own stamp will be:
    // this host's clock may be hours off it. The server is asked in the folder held.
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(
            server_time::now_in(held_folder::descriptor_path(trash_root.fd())))));
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (;;) {
        const std::string name = fmt::format("{}-{}", stamp, atomic_io::writer_tag());
        if (tsy::durable::make_folder_at(trash_root.fd(), name, trash_root.path() / name))
            return trash_root.sub(name, /*make=*/false);
    }
}

fs::path new_trash_batch(const fs::path& trash_root) {
    return new_trash_batch_in(held_folder::HeldFolder::make(trash_root)).path();
}

DeleteResult safe_delete_tree(const fs::path& path, const SafeDeleteTreeOptions& options) {
    const fs::path entry = entry_path(path);
    const std::string name = entry.filename().string();
    // Everything below goes through the held folder of the entry (through a pin that covers
    // it): a folder on the way swapped for a link never has what it leads to moved or removed.
    held_folder::HeldFolder parent;
    try {
        parent = held_folder::HeldFolder::open(entry.parent_path());
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
            return DeleteResult{.reason = std::string(REASON_NOT_FOUND)};
        return failure(e.code());
    }
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DeleteResult{.reason = std::string(REASON_NOT_FOUND)};
        return failure(error_of(errno));
    }
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISDIR(st.st_mode)) return DeleteResult{.reason = std::string(REASON_NOT_A_FOLDER)};
    if (link) {
        if (::unlinkat(parent.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return failure(error_of(errno));
        return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
    }
    if (options.trash_root) {
        try {
            const held_folder::HeldFolder batch = new_trash_batch_in(held_folder::HeldFolder::make(*options.trash_root));
            const fs::path target = batch.path() / name;
            publish_fence::check(target);
            if (::renameat(parent.fd(), name.c_str(), batch.fd(), name.c_str()) == 0) {
                // Every road into the trash keeps it within its bound, this removal last.
                const deletion::TrashPruned pruned =
                    deletion::prune_trash(*options.trash_root, deletion::trash_bound(), target.parent_path());
                if (pruned.dropped_keep) return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
                return DeleteResult{.deleted = true, .reason = std::string(REASON_TRASHED), .moved_to = target};
            }
        } catch (const publish_fence::Fenced& e) {
            // The hold over the folder is no longer this process's: nothing of it is touched.
            return DeleteResult{.reason = e.what()};
        } catch (const fs::filesystem_error&) {
            // No trash folder to be had: delete in place below.
        }
    }
    std::optional<std::string> first_error;
    const bool gone = remove_tree_in(parent, name, [&](const fs::path&, const std::string& why) {
        if (!first_error) first_error = why;
    });
    if (!gone) return DeleteResult{.reason = first_error.value_or("still present after delete")};
    return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
}

}  // namespace tsy::win_safe_files
