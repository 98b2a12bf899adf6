// Prompt-mask currency: whether two paths name one file, and the staging of a server
// prompt mask into the local prompt folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/logging.h"
#include "backend/masktrack/track_prompts.h"

namespace tsy::masktrack::detail {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.masktrack");
    return logger;
}

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// A regular file that is not itself a link.
bool plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The copy keeps the server file's access and change times, so that a later look at the
// local file tells when the mask was made, not when it was staged.
void copy_times(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read the times of", from, std::error_code(errno, std::generic_category()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        throw fs::filesystem_error("cannot set the times of", to, std::error_code(errno, std::generic_category()));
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

void copy_into_place(const fs::path& source, const fs::path& target) {
    atomic_io::replace_with(target, [&](const fs::path& tmp) {
        fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
        copy_times(source, tmp);
    });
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
