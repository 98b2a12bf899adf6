#include "backend/alphaflow/result_age.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/text_digest.h"

namespace tsy::result_age {

namespace fs = std::filesystem;

namespace {

bool is_png(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".png";
}

// Calls `visit` with the disk number and entry of every PNG frame directly in `folder`
// (hidden and staging names left out); nothing for a folder that cannot be listed.
void for_each_frame(const fs::path& folder,
                    const std::function<void(std::int64_t, const fs::directory_entry&)>& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : it) {
        std::error_code fec;
        if (!entry.is_regular_file(fec) || !is_png(entry.path())) continue;
        if (dir_scan::is_hidden_or_staging(entry.path().filename().string())) continue;
        if (const auto number = frame_naming::parse_disk_number(entry.path().filename().string()))
            visit(*number, entry);
    }
}

}  // namespace

std::map<std::int64_t, std::int64_t> folder_times(const fs::path& folder) {
    std::map<std::int64_t, std::int64_t> out;
    for_each_frame(folder, [&](std::int64_t number, const fs::directory_entry& entry) {
        std::error_code fec;
        const auto written = entry.last_write_time(fec);
        if (fec) return;
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
        auto [slot, fresh] = out.emplace(number, ns);
        if (!fresh) slot->second = std::max(slot->second, ns);
    });
    return out;
}

std::optional<std::string> content_identity(const fs::path& file) {
    // Opened without blocking: a FIFO or a device at the name has no content to tell.
    try {
        return text_digest::hex32(atomic_io::read_bytes(file));
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

namespace {

// The frame file of each disk number directly in `folder`, as folder_times finds them.
std::map<std::int64_t, fs::path> frame_files(const fs::path& folder) {
    std::map<std::int64_t, fs::path> out;
    for_each_frame(folder, [&](std::int64_t number, const fs::directory_entry& entry) { out.emplace(number, entry.path()); });
    return out;
}

}  // namespace

std::string source_key(const fs::path& result_dir, const fs::path& source) {
    const fs::path relative = source.lexically_normal().lexically_relative(result_dir.lexically_normal());
    return relative.empty() ? source.string() : relative.generic_string();
}

namespace {

// `identity` of the frame of each of `disks` directly in `folder`, by disk number as text.
Json identities(const fs::path& folder, const std::vector<std::int64_t>& disks,
                std::optional<std::string> (*identity)(const fs::path&)) {
    Json out = Json::object();
    const auto files = frame_files(folder);
    for (std::int64_t disk : disks) {
        auto file = files.find(disk);
        if (file == files.end()) continue;
        if (auto id = identity(file->second)) out[std::to_string(disk)] = *id;
    }
    return out;
}

}  // namespace

Json folder_identities(const fs::path& folder, const std::vector<std::int64_t>& disks) {
    return identities(folder, disks, content_identity);
}

std::vector<std::int64_t> stale_disks(const fs::path& result_dir, const std::vector<std::int64_t>& disks,
                                      const std::vector<std::optional<fs::path>>& sources, const Json& made_from,
                                      const Json& made) {
    std::vector<std::int64_t> out;
    if (disks.empty()) return out;
    const auto results = folder_times(result_dir);
    const auto result_files = frame_files(result_dir);
    // Whether what the record says of a disk's sources was said of the result frame there
    // now. Read only where the record and the file times disagree: a digest of every
    // result on every continue would read the whole layer again.
    const auto record_holds = [&](std::int64_t disk) {
        if (!made.is_object()) return false;
        const auto was = made.find(std::to_string(disk));
        const auto file = result_files.find(disk);
        return was != made.end() && was->is_string() && file != result_files.end() &&
               content_identity(file->second) == was->get<std::string>();
    };
    struct Source {
        std::map<std::int64_t, std::int64_t> times;
        std::map<std::int64_t, fs::path> files;
        const Json* recorded = nullptr;
    };
    std::vector<Source> source_frames;
    for (const auto& source : sources) {
        if (!source) continue;
        Source s{folder_times(*source), frame_files(*source), nullptr};
        if (made_from.is_object())
            if (auto it = made_from.find(source_key(result_dir, *source)); it != made_from.end() && it->is_object()) s.recorded = &*it;
        source_frames.push_back(std::move(s));
    }
    for (std::int64_t disk : disks) {
        auto result = results.find(disk);
        if (result == results.end()) continue;
        std::optional<bool> trusted;
        for (const Source& source : source_frames) {
            auto src = source.times.find(disk);
            if (src == source.times.end()) continue;
            bool stale = src->second > result->second;
            if (source.recorded) {
                auto was = source.recorded->find(std::to_string(disk));
                if (was != source.recorded->end() && was->is_string()) {
                    const bool by_record = content_identity(source.files.at(disk)) != was->get<std::string>();
                    if (by_record != stale) {
                        if (!trusted) trusted = record_holds(disk);
                        if (*trusted) stale = by_record;
                    }
                }
            }
            if (stale) {
                out.push_back(disk);
                break;
            }
        }
    }
    return out;
}

}  // namespace tsy::result_age
