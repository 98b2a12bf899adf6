/*
 * Answers the project list's questions from the disk on each call, with nothing cached between
 * calls. Source matching and frame ranges start from the clip block in the project file, while
 * asset counts walk the generation runs folders and activity time combines both kinds of place.
 * The folder helpers take errors as codes instead of exceptions, so a folder that cannot be opened
 * simply adds nothing.
 */
#include "backend/project/inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/values.h"
#include "backend/base/clip/win_safe_files.h"
#include "backend/project/clip_meta.h"
#include "backend/project/project_file.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace detail {
// Compared with the result of lower_extension_of, so entries are lower case with their dot. There
// is no ".exr" here: count_assets counts such output by its "_exr" folder.
const std::set<std::string> ASSET_EXTS = {".mp4", ".mov", ".jpeg", ".jpg", ".png", ".webp"};
}  // namespace detail

namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A missing folder gives 0, which is what sends project_frame_range on from the master folder to
// the mirror.
std::int64_t count_image_files(const fs::path& folder) {
    std::int64_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return 0;
        const std::string name = it->path().filename().string();
        if (!detail::IMAGE_EXTS().count(dir_scan::lower_extension_of(name))) continue;
        // An entry whose type cannot be read (a dangling link) is no frame; it does not
        // hide the frames beside it.
        std::error_code tec;
        if (it->is_regular_file(tec) && !tec) ++count;
    }
    return count;
}

// Looks at direct entries only and can only raise newest, so calls over several folders can be
// chained on one value.
void scan_children(const fs::path& folder, double& newest) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        newest = std::max(newest, detail::_mtime_or_zero(it->path()));
    }
}

// Adds to total rather than setting it, which lets the recursion and several runs folders share
// one count. A folder with a.mp4, a.thumb.jpg, _b.png and a subfolder c_exr adds 2: the movie and
// the subfolder.
void count_assets(const fs::path& folder, std::int64_t& total) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    std::vector<fs::path> subfolders;
    std::vector<std::string> files;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code tec;
        if (it->is_directory(tec) && !tec) {
            // Tested before the "_exr" suffix, so a trashed sequence folder is not counted.
            if (win_safe_files::is_trash_name(name)) continue;
            // Counted without being entered, so the frames inside add nothing. This comes before
            // the link test, so a linked "_exr" folder counts too.
            if (name.ends_with("_exr")) {
                ++total;
                continue;
            }
            // A folder reached through a link is not entered.
            std::error_code lec;
            if (!it->is_symlink(lec)) subfolders.push_back(it->path());
        } else {
            files.push_back(name);
        }
    }
    for (const auto& name : files) {
        // The underscore rule is for files alone; a subfolder starting with "_" is still entered.
        if (name.starts_with("_") || win_safe_files::is_trash_name(name)) continue;
        const std::string lower = lower_ascii(name);
        if (lower.find(".thumb") != std::string::npos) continue;
        if (detail::ASSET_EXTS.count(dir_scan::lower_extension_of(name))) ++total;
    }
    for (const auto& sub : subfolders) count_assets(sub, total);
}

}  // namespace

std::optional<std::string> find_clip_by_source(const fs::path& project_dir, const fs::path& source_path) {
    auto block = read_clip_json(project_dir);
    if (!block || block->empty()) return std::nullopt;
    auto src = block->find("source");
    if (src == block->end() || !src->is_object()) return std::nullopt;
    auto orig = src->find("original_path");
    if (orig == src->end() || !orig->is_string()) return std::nullopt;
    const std::string recorded = orig->get<std::string>();
    // An empty record names no source, so it is turned away before same_source makes paths
    // absolute.
    if (recorded.empty()) return std::nullopt;
    if (!same_source(recorded, source_path)) return std::nullopt;
    return get_display_name(project_dir);
}

std::vector<fs::path> projects_with_source(const std::vector<fs::path>& project_dirs, const fs::path& source_path) {
    std::vector<fs::path> out;
    for (const auto& dir : project_dirs) {
        try {
            // The throwing form is used on purpose of the catch below: filesystem_error is a
            // system_error, so one bad entry is skipped. Other kinds of exception still reach the
            // caller.
            if (!fs::is_directory(dir)) continue;
            auto name = find_clip_by_source(dir, source_path);
            if (name && !name->empty()) out.push_back(dir);
        } catch (const std::system_error&) {
            // An entry that cannot be tested is left out; the scan goes on.
        }
    }
    return out;
}

// The range rests on the number of files, not on the numbers in their names: 48 frames with start
// frame 1001 give 1001 to 1048, and a gap in the numbering shortens the range. The mirror is
// counted only when the master folder gives 0.
std::optional<std::pair<std::int64_t, std::int64_t>> project_frame_range(const fs::path& project_dir) {
    if (project_dir.empty() || !project_has_clip(project_dir)) return std::nullopt;
    for (const std::string& rel : {shotdirs::frames_subdir(), shotdirs::proxy_subdir()}) {
        const std::int64_t count = count_image_files(project_dir / rel);
        if (count > 0) {
            const std::int64_t first = load_start_frame(project_dir);
            return std::make_pair(first, first + count - 1);
        }
    }
    return std::nullopt;
}

double project_activity_time(const fs::path& project_dir) {
    if (project_dir.empty()) return 0.0;
    double newest = detail::_mtime_or_zero(project_dir);
    // Zero stands for a time that could not be read, so nothing inside the folder is looked at.
    if (newest == 0.0) return 0.0;
    if (auto file = project_file(project_dir)) newest = std::max(newest, detail::_mtime_or_zero(*file));
    for (auto runs : GENERATION_RUNS_DIRS) {
        const fs::path folder = project_dir / std::string(runs);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        newest = std::max(newest, detail::_mtime_or_zero(folder));
        // A folder's own time moves when entries are added or removed, not when a file in it is
        // rewritten, so the entries are looked at as well.
        scan_children(folder, newest);
    }
    if (project_has_clip(project_dir)) scan_children(project_dir, newest);
    return newest;
}

std::int64_t project_asset_count(const fs::path& project_dir) {
    if (project_dir.empty()) return 0;
    std::int64_t total = 0;
    for (auto runs : GENERATION_RUNS_DIRS) {
        const fs::path folder = project_dir / std::string(runs);
        std::error_code ec;
        // This test follows links, so a runs folder that is itself a link is counted, unlike
        // linked subfolders further down.
        if (!fs::is_directory(folder, ec)) continue;
        count_assets(folder, total);
    }
    return total;
}

}  // namespace tsy::project
