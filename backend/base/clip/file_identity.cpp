/*
 * Turns one stat of a path into a text key, so its five fields come from the same look at the
 * file.
 */
#include "backend/base/clip/file_identity.h"

#include <sys/stat.h>

namespace tsy::file_identity {

std::optional<std::string> file_key(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto ns = [](const timespec& t) {
        return std::to_string(static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_nsec));
    };
    // The change time also moves when a same-size rewrite in place has its modification time set
    // back.
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
           std::to_string(static_cast<long long>(st.st_size)) + ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim);
}

}  // namespace tsy::file_identity
