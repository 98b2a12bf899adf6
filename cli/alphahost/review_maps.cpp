#include "cli/alphahost/review_maps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "backend/base/core/atomic_io.h"

namespace tsy::matte_review::review_maps {

namespace fs = std::filesystem;

namespace {
bool is_png(const fs::path& p) {
    std::string ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

// The bytes of the open file `fd`; false when a read fails. Closes it.
bool read_all(int fd, std::string& data) {
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}
}  // namespace

bool carry_base(const std::string& mematte_path, const std::string& recover_path) {
    if (mematte_path.empty() || recover_path.empty()) return false;
    if (!is_png(mematte_path) || !is_png(recover_path)) return false;
    int fd = -1;
    try {
        // Never through a link at the matte's name: that is refused, naming it.
        fd = held_folder::open_file(mematte_path);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::too_many_symbolic_link_levels) throw;
        return false;  // missing, or no regular file: the caller reads it itself
    }
    std::string data;
    if (!read_all(fd, data)) return false;
    try {
        const fs::path target(recover_path);
        held_folder::HeldFolder::make(target.parent_path()).write_bytes(target.filename().string(), data);
        return true;
    } catch (const std::exception&) {
        return false;  // the caller decodes and writes the frame itself
    }
}

bool write_recover(const std::string& recover_path, const cv::Mat& alpha) {
    const fs::path target(recover_path);
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::make(target.parent_path());
    } catch (const std::exception&) {
        return false;
    }
    return held_folder::imwrite_in(folder, target.filename().string(), alpha);
}

std::vector<held_folder::Pin> hold_folders(const std::vector<std::string>& recover_paths) {
    std::vector<held_folder::Pin> pins;
    std::set<fs::path> seen;
    for (const std::string& path : recover_paths) {
        const fs::path folder = fs::path(path).parent_path();
        if (folder.empty() || !seen.insert(folder).second) continue;
        try {
            pins.emplace_back(held_folder::HeldFolder::make(folder));
        } catch (const std::exception&) {
            // Left to the frame's own write, which fails naming the frame.
        }
    }
    return pins;
}

void refuse_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw fs::filesystem_error("the file is a link, which is never followed", path,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace tsy::matte_review::review_maps
