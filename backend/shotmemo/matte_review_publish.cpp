#include "backend/shotmemo/matte_review_publish.h"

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
#include "backend/base/core/logging.h"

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
    const auto out = win_safe_files::safe_delete_tree(folder);
    if (!out.deleted && out.reason != win_safe_files::REASON_NOT_FOUND)
        log().warning("Could not remove the %s %s: %s", what, folder.string(), out.reason);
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
    fs::rename(previous, live);
    lock.changed();
    log().warning("Put back the review repair of %s after an interrupted publish", folder.string());
    return true;
}

}  // namespace

fs::path publish_review(const fs::path& clip_root, std::int64_t object_id, const fs::path& frames_from,
                        const PublishOptions& options) {
    std::vector<fs::path> frames;
    std::error_code ec;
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
    // What an earlier publish left is settled first, so that the repair moved aside below
    // is the one the user approved.
    settle_folder(clip_root, folder, lock);
    const fs::path stage = folder / (std::string(paths::STAGE_PREFIX) + "-" + atomic_io::writer_tag());
    const fs::path live = clip_guard::checked(clip_root, folder / std::string(kReviewFix), "publish_review");
    const fs::path previous = clip_guard::checked(clip_root, folder / std::string(PREVIOUS_FIX_NAME), "publish_review");
    bool moved_aside = false;
    try {
        clip_guard::make_folder(clip_root, stage, "publish_review");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            atomic_io::copy_file(frames[i], stage / frames[i].filename());
            step("staging", i + 1);
        }
        step("staged", frames.size());
        if (is_dir(live)) {
            fs::rename(live, previous);
            moved_aside = true;
        }
        step("swapping", frames.size());
        fs::rename(stage, live);
        step("swapped", frames.size());
    } catch (...) {
        std::error_code undo;
        if (moved_aside && !fs::exists(live, undo)) fs::rename(previous, live, undo);
        fs::remove_all(stage, undo);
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
        try {
            lock.emplace(clip_root, number);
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
