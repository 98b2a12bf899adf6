// Prompt-mask currency: whether two paths name one file, and the staging of a server
// prompt mask into the local prompt folder.

#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_prompts.h"

namespace tsy::masktrack::detail {

namespace {

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// A regular file that is not itself a link.
bool plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A prompt mask that is there but does not read as an image (cut short, overwritten) is
// put out of the way: nothing may start a session from it, and the anchor is made anew.
bool drop_damaged(const fs::path& p, std::vector<fs::path>* damaged) {
    if (!plain_file(p)) return false;
    if (usable_prompt_mask(p)) return false;
    log().warning("damaged prompt mask %s: it does not read as an image and is made again", p.string());
    held_folder::remove_file(p);
    if (damaged) damaged->push_back(p);
    return true;
}

}  // namespace

bool usable_prompt_mask(const fs::path& path) {
    if (!plain_file(path)) return false;
    try {
        return !frame_io::read_cv_image(path.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat()).empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

bool same_disk_path(const fs::path& left, const fs::path& right) {
    fs::path a, b;
    try {
        a = resolved(left);
        b = resolved(right);
    } catch (const std::runtime_error&) {  // operating-system errors among them
        a = fs::absolute(left).lexically_normal();
        b = fs::absolute(right).lexically_normal();
    }
    return a.string() == b.string();
}

bool ensure_current_prompt_mask(const fs::path& local, const fs::path& server, std::vector<fs::path>* damaged) {
    drop_damaged(local, damaged);
    if (plain_file(local)) return true;
    if (!same_disk_path(server, local)) drop_damaged(server, damaged);
    if (!plain_file(server)) return false;
    try {
        (void)held_folder::HeldFolder::make(local.parent_path());
        if (!same_disk_path(server, local)) copy_into_place(server, local);
        return true;
    } catch (const std::system_error& e) {
        log().warning("prompt stage failed %s -> %s: %s", server.string(), local.string(), e.what());
        return false;
    }
}

}  // namespace tsy::masktrack::detail
