// Prompt-mask currency: whether two paths name one file, and the staging of a server
// prompt mask into the local prompt folder.

#include <system_error>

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

}  // namespace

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

bool ensure_current_prompt_mask(const fs::path& local, const fs::path& server) {
    if (plain_file(local)) return true;
    if (!plain_file(server)) return false;
    try {
        fs::create_directories(local.parent_path());
        if (!same_disk_path(server, local)) copy_into_place(server, local);
        return true;
    } catch (const std::system_error& e) {
        log().warning("prompt stage failed %s -> %s: %s", server.string(), local.string(), e.what());
        return false;
    }
}

}  // namespace tsy::masktrack::detail
