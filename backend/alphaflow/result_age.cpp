#include "backend/alphaflow/result_age.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_naming.h"

namespace tsy::result_age {

namespace fs = std::filesystem;

namespace {

bool is_png(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".png";
}

}  // namespace

std::map<std::int64_t, std::int64_t> folder_times(const fs::path& folder) {
    std::map<std::int64_t, std::int64_t> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const fs::directory_entry& entry : it) {
        std::error_code fec;
        if (!entry.is_regular_file(fec) || !is_png(entry.path())) continue;
        if (dir_scan::is_hidden_or_staging(entry.path().filename().string())) continue;
        const auto number = frame_naming::parse_disk_number(entry.path().filename().string());
        if (!number) continue;
        const auto written = entry.last_write_time(fec);
        if (fec) continue;
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
        auto [slot, fresh] = out.emplace(*number, ns);
        if (!fresh) slot->second = std::max(slot->second, ns);
    }
    return out;
}

std::vector<std::int64_t> stale_disks(const fs::path& result_dir, const std::vector<std::int64_t>& disks,
                                      const std::vector<std::optional<fs::path>>& sources) {
    std::vector<std::int64_t> out;
    if (disks.empty()) return out;
    const auto results = folder_times(result_dir);
    std::vector<std::map<std::int64_t, std::int64_t>> source_times;
    for (const auto& source : sources)
        if (source) source_times.push_back(folder_times(*source));
    for (std::int64_t disk : disks) {
        auto made = results.find(disk);
        if (made == results.end()) continue;
        for (const auto& times : source_times) {
            auto src = times.find(disk);
            if (src != times.end() && src->second > made->second) {
                out.push_back(disk);
                break;
            }
        }
    }
    return out;
}

}  // namespace tsy::result_age
