/*
 * Makes at most one clip record from a project folder. The two project-file checks come first, so
 * a folder without a project or clip is left before the recovery or the asset discovery touches
 * it.
 */
#include "backend/shotmemo/scan.h"

#include <filesystem>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/matte_transaction.h"
#include "backend/project/clip_meta.h"
#include "backend/project/project_file.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

// The last component once redundant separators, "." and ".." parts and a trailing
// separator are folded away.
std::string clip_name_of(const std::string& project_dir) {
    // "/p/Shot_010/" normalizes with its trailing slash and so has an empty filename; stepping to
    // the parent yields "Shot_010". A bare root has no relative part and gives an empty name.
    fs::path n = fs::path(project_dir).lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n.filename().string();
}

}  // namespace

std::vector<ClipEntry> scan_project_clips(const std::string& project_dir) {
    auto log = logging::get_logger("backend.shotmemo");
    if (!project::project_file(project_dir))
        throw ClipScanError("Not a Tessaly project (no project file): " + project_dir);
    if (!project::project_has_clip(project_dir)) {
        log.info("Scanned project %s: no clip", project_dir);
        return {};
    }
    // Kept outside the try, so a failed recovery reaches the caller instead of passing for an
    // empty project.
    matte_transaction::recover_stale_transactions(project_dir, {.refuse_live = true});

    ClipEntry clip{.name = clip_name_of(project_dir), .root_path = project_dir};
    try {
        clip.find_assets();
    } catch (const ClipScanError& e) {
        log.debug("%s", e.what());
        return {};
    }
    log.info("Scanned project %s: 1 clip", project_dir);
    std::vector<ClipEntry> out;
    out.push_back(std::move(clip));
    return out;
}

}  // namespace tsy::shotmemo
