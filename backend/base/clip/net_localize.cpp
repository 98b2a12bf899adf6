#include "backend/base/clip/net_localize.h"

#include <unistd.h>

#include <set>
#include <string>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/text_digest.h"

namespace tsy::net_localize {

namespace fs = std::filesystem;

std::vector<fs::path> LocalizedInputs::input_frames(const std::vector<fs::path>& frames) const {
    return frames;
}

bool localization_enabled() { return false; }

namespace detail {

namespace {

fs::path absolute_normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// Copies one file onto `dst` under a temporary name, then renames it into place, keeping
// the source's permission bits and times.
void copy_into_place(const fs::path& src, const fs::path& dst) {
    fs::create_directories(dst.parent_path());
    atomic_io::replace_with(dst, [&](const fs::path& tmp) {
        fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
        fs::permissions(tmp, fs::status(src).permissions());
        fs::last_write_time(tmp, fs::last_write_time(src));
    });
}

bool same_file_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(b, ec)) return false;
    return fs::file_size(a) == fs::file_size(b, ec) && !ec && fs::last_write_time(a) == fs::last_write_time(b, ec);
}

// Every regular file below `root`, relative to it; links are not followed.
std::set<fs::path> files_below(const fs::path& root) {
    std::set<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) out.insert(it->path().lexically_relative(root));
    return out;
}

}  // namespace

IOResolver::IOResolver(bool enabled, std::optional<fs::path> work_root)
    : enabled_(enabled),
      work_root_(work_root ? *work_root
                           : fs::temp_directory_path() / ("tessaly-localized-" + std::to_string(::getpid()))) {}

fs::path IOResolver::output(const fs::path& folder, bool seed) {
    if (!enabled_) return folder;
    const fs::path key = absolute_normal(folder);
    if (auto it = copies_.find(key); it != copies_.end()) return it->second;
    const fs::path copy = work_root_ / (key.filename().string() + "-" + text_digest::hex32(key.string()).substr(0, 12));
    fs::create_directories(copy);
    if (seed)
        for (const fs::path& rel : files_below(key)) copy_into_place(key / rel, copy / rel);
    copies_.emplace(key, copy);
    return copy;
}

void IOResolver::sync(const fs::path& server_folder, bool delete_extraneous) {
    if (!enabled_) return;
    const fs::path key = absolute_normal(server_folder);
    auto it = copies_.find(key);
    if (it == copies_.end()) return;
    const std::set<fs::path> theirs = files_below(it->second);
    for (const fs::path& rel : theirs)
        if (!same_file_content(it->second / rel, key / rel)) copy_into_place(it->second / rel, key / rel);
    if (!delete_extraneous) return;
    for (const fs::path& rel : files_below(key))
        if (!theirs.count(rel)) fs::remove(key / rel);
}

void IOResolver::cleanup() {
    for (const auto& [folder, copy] : copies_) {
        std::error_code ec;
        fs::remove_all(copy, ec);
    }
    copies_.clear();
}

}  // namespace detail

}  // namespace tsy::net_localize
