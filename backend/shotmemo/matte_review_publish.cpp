#include "backend/shotmemo/matte_review_publish.h"

#include <algorithm>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/logging.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/win_safe_files.h"

namespace fs = std::filesystem;

namespace tsy::matte_review::publish {
namespace {

constexpr std::string_view kReview = "review";
constexpr std::string_view kReviewFix = ".review_fix";
constexpr std::string_view kTrash = ".tessaly/trash";

using fs_util::is_dir;

}  // namespace

std::vector<fs::path> recover_clip_reviews(const fs::path& clip_root) {
    std::vector<fs::path> repaired;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(clip_root / std::string(kReview), ec), end; !ec && it != end; it.increment(ec)) {
        if (names::parse_tag(it->path().filename().string(), "layer") && is_dir(it->path()))
            folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        const fs::path previous = folder / std::string(PREVIOUS_FIX_NAME);
        if (!is_dir(previous)) continue;
        const fs::path live = folder / std::string(kReviewFix);
        // A review folder received from someone else may hold links: nothing is moved or
        // put back through one, nor into a trash that leads out of the clip.
        if (!clip_guard::stays_inside(clip_root, previous) || !clip_guard::stays_inside(clip_root, live) ||
            !clip_guard::stays_inside(clip_root, std::string(kTrash))) {
            logging::get_logger("backend.matte_review.publish")
                .warning("Left the review repair of %s as it is: it leads out of the clip root", folder.string());
            continue;
        }
        if (is_dir(live)) {
            // The swap finished; only the old repair was left behind.
            auto out = win_safe_files::safe_delete_tree(previous, {.trash_root = clip_root / std::string(kTrash)});
            if (!out.deleted)
                logging::get_logger("backend.matte_review.publish")
                    .warning("Could not remove the previous review repair %s: %s", previous.string(), out.reason);
            continue;
        }
        fs::rename(previous, live);
        logging::get_logger("backend.matte_review.publish")
            .warning("Put back the review repair of %s after an interrupted publish", folder.string());
        repaired.push_back(folder);
    }
    return repaired;
}

}  // namespace tsy::matte_review::publish
