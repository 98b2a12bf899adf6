#include "backend/shotmemo/clip_asset.h"

#include <algorithm>
#include <filesystem>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/natural_sort.h"
#include "backend/project/video_import.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

using fs_util::is_dir;

// Visible names in the folder that the image-file test accepts; listing errors are thrown.
std::vector<std::string> frame_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Hidden and staging names are frames still being written (an import, a killed writer).
        if (project::is_image_file(name) && !dir_scan::is_hidden_or_staging(name)) names.push_back(std::move(name));
    }
    return names;
}

std::int64_t movie_frame_count(const std::string& path, std::int64_t current) {
    std::error_code ec;
    // A file that is not there cannot open; asking FFmpeg would only log noise.
    if (!fs::exists(path, ec)) return current;
    // What the movie holds, read packet by packet: the count a container's header claims
    // can be far off (an AVI that says 444 frames and decodes to 68). The count goes
    // through the one movie opener and nothing else: what it refuses (a FIFO, a playlist or
    // a concat list that names movies elsewhere) has no frames of its own, and a library
    // without its protocol and format lists would follow such a text to the files it names.
    try {
        return ffmpeg_tools::count_video_packets(path);
    } catch (const ValueError& e) {
        logging::get_logger("backend.shotmemo").warning("%s", e.what());
    } catch (const std::exception& e) {
        logging::get_logger("backend.shotmemo").debug("Video frame count detection failed for %s: %s", path, e.what());
    }
    return current;
}

}  // namespace

ClipAsset::ClipAsset(std::string path_, std::string asset_type_, std::int64_t frame_count_)
    : path(std::move(path_)), asset_type(std::move(asset_type_)), frame_count(frame_count_) {
    if (asset_type == ASSET_SEQUENCE) {
        frame_count = is_dir(path) ? static_cast<std::int64_t>(frame_names(path).size()) : 0;
    } else if (asset_type == ASSET_VIDEO) {
        frame_count = movie_frame_count(path, frame_count);
    }
}

std::vector<std::string> ClipAsset::get_frame_files() const {
    if (asset_type != ASSET_SEQUENCE || !is_dir(path)) return {};
    return natural_sort::natsorted(frame_names(path));
}

bool ClipAsset::is_exr_sequence() const {
    if (asset_type != ASSET_SEQUENCE) return false;
    const auto files = get_frame_files();
    if (files.empty()) return false;
    std::string first = files.front();
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return first.ends_with(".exr");
}

}  // namespace tsy::shotmemo
