#include "backend/shotmemo/matte_review_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/win_safe_files.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_fence.h"

namespace fs = std::filesystem;

namespace tsy::matte_review::publish {
namespace {

constexpr std::string_view kReview = "review";
constexpr std::string_view kReviewFix = paths::REVIEW_FIX_NAME;

using fs_util::is_dir;

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.matte_review.publish");
    return logger;
}


void remove_tree(const fs::path& folder, const char* what) {
    // Only in the review folder the publish holds: one moved aside and its name linked
    // elsewhere since would have the other folder's entry of that name removed.
    try {
        held_folder::check_in_place(folder.parent_path());
    } catch (const fs::filesystem_error& e) {
        log().warning("Could not remove the %s %s: %s", what, folder.string(), e.what());
        return;
    }
    const auto out = win_safe_files::safe_delete_tree(folder);
    if (!out.deleted && out.reason != win_safe_files::REASON_NOT_FOUND)
        log().warning("Could not remove the %s %s: %s", what, folder.string(), out.reason);
}

// Whether `path` names something at or below `root`, by their names alone.
bool lies_below(const fs::path& path, const fs::path& root) {
    const fs::path p = fs_util::abs_normal(path), r = fs_util::abs_normal(root);
    auto a = p.begin(), b = r.begin();
    for (; b != r.end() && !b->empty(); ++a, ++b)
        if (a == p.end() || *a != *b) return false;
    return true;
}

// The bytes of a frame to publish, its name never followed when it is a link.
std::string read_frame(const fs::path& file) {
    const int fd = held_folder::open_file(file);
    std::string data;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            throw fs::filesystem_error("cannot read the file to copy", file, ec);
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// What stands at `name` in the held folder, never followed; 0 when nothing does.
mode_t kind_at(const held_folder::HeldFolder& held, std::string_view name) {
    struct stat st {};
    if (::fstatat(held.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// Renames the folder `from` of the review folder `held` onto `to` in it, under the fence:
// the rename happens in the review folder checked, whatever its path leads to now, and a
// link at `from` (put there in place of the folder) is refused, never moved into place.
void rename_in(const held_folder::HeldFolder& held, std::string_view from, std::string_view to) {
    const fs::path a = held.path() / std::string(from), b = held.path() / std::string(to);
    if (const mode_t kind = kind_at(held, from); kind != S_IFDIR)
        throw fs::filesystem_error(kind == 0 ? "cannot rename" : "cannot rename: not a folder (a link is never followed)",
                                   a, b,
                                   std::make_error_code(kind == 0 ? std::errc::no_such_file_or_directory
                                                                  : std::errc::not_a_directory));
    publish_fence::check(b);
    if (::renameat(held.fd(), std::string(from).c_str(), held.fd(), std::string(to).c_str()) != 0)
        throw fs::filesystem_error("cannot rename", a, b, std::error_code(errno, std::generic_category()));
}

// Settles one review folder, its layer's review lock held; true when the previous repair
// was put back.
bool settle_folder(const fs::path& clip_root, const fs::path& folder, paths::ReviewLock& lock) {
    for (const fs::path& stage : paths::leftover_stage_dirs(folder)) {
        if (!clip_guard::stays_inside(clip_root, stage)) continue;
        remove_tree(stage, "stage folder of a publish that was cut off");
        log().warning("Removed the stage folder %s of a publish that was cut off", stage.string());
    }
    const fs::path previous = folder / std::string(PREVIOUS_FIX_NAME);
    if (!is_dir(previous)) return false;
    const fs::path live = folder / std::string(kReviewFix);
    // A review folder received from someone else may hold links: nothing is moved or put
    // back through one.
    if (!clip_guard::stays_inside(clip_root, previous) || !clip_guard::stays_inside(clip_root, live)) {
        log().warning("Left the review repair of %s as it is: it leads out of the clip root", folder.string());
        return false;
    }
    if (is_dir(live)) {
        // The swap finished; only the old repair was left behind.
        remove_tree(previous, "previous review repair");
        return false;
    }
    // Through the review folder as it was checked (pinned by the caller).
    rename_in(held_folder::HeldFolder::open(folder), PREVIOUS_FIX_NAME, kReviewFix);
    lock.changed();
    log().warning("Put back the review repair of %s after an interrupted publish", folder.string());
    return true;
}

}  // namespace

fs::path publish_review(const fs::path& clip_root, std::int64_t object_id, const fs::path& frames_from,
                        const PublishOptions& options) {
    std::vector<fs::path> frames;
    std::error_code ec;
    // Frames taken from the project itself are read from it alone: a folder reached through
    // a link out of it is refused, naming the link.
    if (lies_below(frames_from, clip_root)) clip_guard::checked(clip_root, frames_from, "publish_review");
    for (fs::directory_iterator it(frames_from, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink()) frames.push_back(it->path());
    std::sort(frames.begin(), frames.end());
    if (frames.empty())
        throw ValueError("publish_review: " + frames_from.string() + " holds no frames to publish for layer " +
                         std::to_string(object_id));
    const auto step = [&](std::string_view name, std::size_t n) {
        if (options.at_step) options.at_step(name, n);
    };

    const fs::path folder = clip_root / std::string(kReview) / names::name("layer", object_id);
    paths::ReviewLock lock(clip_root, object_id);
    clip_guard::make_folder(clip_root, folder, "publish_review");
    // The review folder is held for the publish: the stage is made and filled in it and the
    // swap renames in it, so a swap of its name for a link meanwhile sends nothing elsewhere
    // (the publish is refused naming the folder before it swaps).
    const held_folder::Pin pinned(clip_guard::hold(clip_root, folder, "publish_review", /*make=*/false));
    // What an earlier publish left is settled first, so that the repair moved aside below
    // is the one the user approved.
    settle_folder(clip_root, folder, lock);
    const std::string stage_name = std::string(paths::STAGE_PREFIX) + "-" + atomic_io::writer_tag();
    const fs::path stage = folder / stage_name;
    const fs::path live = clip_guard::checked(clip_root, folder / std::string(kReviewFix), "publish_review");
    const fs::path previous = clip_guard::checked(clip_root, folder / std::string(PREVIOUS_FIX_NAME), "publish_review");
    bool moved_aside = false;
    try {
        clip_guard::make_folder(clip_root, stage, "publish_review");
        // The stage as the review folder holds it (no link followed): every frame goes into
        // that one folder, however its name is swapped meanwhile.
        const held_folder::HeldFolder staged = held_folder::HeldFolder::open(stage);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            staged.write_bytes(frames[i].filename().string(), read_frame(frames[i]));
            step("staging", i + 1);
        }
        step("staged", frames.size());
        const held_folder::HeldFolder held = held_folder::HeldFolder::open(folder);
        // A link put at either name since they were checked is refused, naming it.
        clip_guard::checked(clip_root, live, "publish_review");
        clip_guard::checked(clip_root, previous, "publish_review");
        if (kind_at(held, kReviewFix) == S_IFDIR) {
            rename_in(held, kReviewFix, PREVIOUS_FIX_NAME);
            moved_aside = true;
        }
        step("swapping", frames.size());
        rename_in(held, stage_name, kReviewFix);
        step("swapped", frames.size());
    } catch (...) {
        try {
            const held_folder::HeldFolder held = held_folder::HeldFolder::open(folder);
            if (moved_aside && kind_at(held, kReviewFix) == 0) rename_in(held, PREVIOUS_FIX_NAME, kReviewFix);
            // A link at the stage's name is removed itself; the stage folder only where the
            // review folder is still the one held.
            if (kind_at(held, stage_name) == S_IFLNK) {
                ::unlinkat(held.fd(), stage_name.c_str(), 0);
            } else {
                held_folder::check_in_place(folder);
                (void)held_folder::remove_tree_at(held.fd(), stage_name);
            }
        } catch (const std::exception&) {
        }
        throw;
    }
    lock.changed();
    if (moved_aside) remove_tree(previous, "previous review repair");
    log().info("Published %d frames as the review of layer %d in %s", frames.size(), object_id, live.string());
    return live;
}

std::vector<fs::path> recover_clip_reviews(const fs::path& clip_root) {
    std::vector<fs::path> repaired;
    std::vector<std::pair<std::int64_t, fs::path>> folders;
    std::error_code ec;
    for (fs::directory_iterator it(clip_root / std::string(kReview), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto number = names::parse_tag(name, "layer");
        if (number && names::name("layer", *number) == name && is_dir(it->path()))
            folders.emplace_back(*number, it->path());
    }
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [number, folder] : folders) {
        if (!is_dir(folder / std::string(PREVIOUS_FIX_NAME)) && paths::leftover_stage_dirs(folder).empty()) continue;
        if (!clip_guard::stays_inside(clip_root, folder)) continue;
        std::optional<paths::ReviewLock> lock;
        std::optional<held_folder::Pin> pinned;
        try {
            lock.emplace(clip_root, number);
            // Held while it is settled, as a publish holds it.
            pinned.emplace(clip_guard::hold(clip_root, folder, "recover_clip_reviews", /*make=*/false));
        } catch (const ValueError& e) {
            // The clip's service folder leads out of it: nothing is settled through it.
            log().warning("Left the review of %s as it is: %s", folder.string(), e.what());
            continue;
        }
        if (settle_folder(clip_root, folder, *lock)) repaired.push_back(folder);
    }
    return repaired;
}

}  // namespace tsy::matte_review::publish
