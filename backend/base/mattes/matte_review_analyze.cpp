/*
 * Lists a folder's frame pictures by filtering its entries, sorting their paths and keying them by
 * the number parsed from each name.
 */
#include "backend/base/mattes/matte_review_analyze.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_naming.h"

namespace fs = std::filesystem;

namespace tsy::matte_review::analyze {
namespace {

bool is_frame_picture(const fs::path& p) {
    return dir_scan::ALPHA_FRAME_EXTS.count(dir_scan::lower_extension_of(p.filename().string())) > 0;
}

}  // namespace

std::vector<std::pair<std::int64_t, fs::path>> list_sequence(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code kind;
        // An entry whose type cannot be read is skipped, while a failure of the listing itself
        // still throws.
        if (entry.is_regular_file(kind) && is_frame_picture(entry.path()) &&
            !dir_scan::is_hidden_or_staging(entry.path().filename().string()))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    // emplace leaves a taken key alone, so the sort above decides between duplicates: if a.exr and
    // a.png both parse to 7, a.exr stays.
    std::map<std::int64_t, fs::path> by_disk;
    for (const fs::path& f : files)
        if (auto disk = frame_naming::parse_disk_number(f.filename().string())) by_disk.emplace(*disk, f);
    return {by_disk.begin(), by_disk.end()};
}

}  // namespace tsy::matte_review::analyze
