#include "backend/base/clip/win_safe_files.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/server_time.h"

namespace fs = std::filesystem;

namespace tsy::win_safe_files {
namespace {

bool exists_no_follow(const fs::path& path, std::error_code& ec) {
    const auto st = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) ec.clear();
        return false;
    }
    return st.type() != fs::file_type::not_found;
}

DeleteResult failure(const std::error_code& ec) { return DeleteResult{.deleted = false, .reason = ec.message()}; }

}  // namespace

bool is_trash_name(std::string_view name) {
    return name.starts_with(TRASH_PREFIX) || name == PROJECTS_TRASH_NAME;
}

bool is_reparse_point(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) && !ec;
}

DeleteResult safe_delete(const fs::path& path) {
    std::error_code ec;
    if (!exists_no_follow(path, ec)) {
        if (ec) return failure(ec);
        return DeleteResult{.reason = std::string(REASON_NOT_FOUND)};
    }
    if (!is_reparse_point(path) && fs::is_directory(path, ec))
        return DeleteResult{.reason = std::string(REASON_NOT_A_FILE)};
    fs::remove(path, ec);
    if (ec) return failure(ec);
    return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
}

fs::path new_trash_batch(const fs::path& trash_root) {
    tsy::durable::make_folders(trash_root);
    // Named by the time the trash's file server gives, as the batch's own stamp will be:
    // this host's clock may be hours off it.
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(server_time::now_in(trash_root))));
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (;;) {
        fs::path batch = trash_root / fmt::format("{}-{}", stamp, atomic_io::writer_tag());
        if (tsy::durable::make_folder(batch)) return batch;
    }
}

DeleteResult safe_delete_tree(const fs::path& path, const SafeDeleteTreeOptions& options) {
    std::error_code ec;
    if (!exists_no_follow(path, ec)) {
        if (ec) return failure(ec);
        return DeleteResult{.reason = std::string(REASON_NOT_FOUND)};
    }
    const bool link = is_reparse_point(path);
    if (!link && !fs::is_directory(path, ec)) return DeleteResult{.reason = std::string(REASON_NOT_A_FOLDER)};
    if (options.trash_root && !link) {
        try {
            const fs::path target = new_trash_batch(*options.trash_root) / path.filename();
            fs::rename(path, target, ec);
            if (!ec) {
                // Every road into the trash keeps it within its bound, this removal last.
                const deletion::TrashPruned pruned =
                    deletion::prune_trash(*options.trash_root, deletion::trash_bound(), target.parent_path());
                if (pruned.dropped_keep) return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
                return DeleteResult{.deleted = true, .reason = std::string(REASON_TRASHED), .moved_to = target};
            }
        } catch (const fs::filesystem_error&) {
            // No trash folder to be had: delete in place below.
        }
        ec.clear();
    }
    fs::remove_all(path, ec);
    if (ec) return failure(ec);
    if (exists_no_follow(path, ec)) return DeleteResult{.reason = "still present after delete"};
    return DeleteResult{.deleted = true, .reason = std::string(REASON_DELETED)};
}

}  // namespace tsy::win_safe_files
