#include "backend/alphaflow/beyond_frames.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/image_codecs.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/small_file.h"

namespace tsy::alphaflow {

namespace detail {
namespace {

std::mutex g_publisher_mutex;
AlphaPublisher g_publisher;

AlphaPublisher publisher() {
    std::lock_guard<std::mutex> lock(g_publisher_mutex);
    if (g_publisher) return g_publisher;
    return [](const std::string& path, const cv::Mat& alpha) { return alpha_publish::publish_alpha_frame(path, alpha); };
}

}  // namespace

AlphaPublisherGuard::AlphaPublisherGuard(AlphaPublisher publisher) {
    std::lock_guard<std::mutex> lock(g_publisher_mutex);
    previous_ = std::exchange(g_publisher, std::move(publisher));
}

AlphaPublisherGuard::~AlphaPublisherGuard() {
    std::lock_guard<std::mutex> lock(g_publisher_mutex);
    g_publisher = std::move(previous_);
}

}  // namespace detail

namespace {

bool ends_with_frame_extension(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string_view ext : {".png", ".jpg", ".jpeg"})
        if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return true;
    return false;
}

// Whether the file at `path` holds exactly `bytes`: its size is compared first, and its
// content read only when the size matches. The frame is read as a regular file of the
// folder and never through a link (a FIFO or a link put at its name is opened without
// blocking and refused): what is not such a frame holds nothing, and is written over.
bool holds_exactly(const fs::path& path, const std::vector<uchar>& bytes) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size != bytes.size()) return false;
    std::string content;
    try {
        content = small_file::read_small_file(path, bytes.size(), /*follow_link=*/false, "the MEMatte frame");
    } catch (const std::exception&) {
        return false;
    }
    return content.size() == bytes.size() && std::equal(content.begin(), content.end(), bytes.begin(),
                                                        [](char a, uchar b) { return static_cast<uchar>(a) == b; });
}

}  // namespace

std::int64_t _drop_beyond_coverage(const fs::path& alpha_dir, const std::vector<std::string>& names) {
    std::set<DiskNumber> wanted;
    for (const std::string& name : names)
        if (const auto disk = parse_disk_number(name)) wanted.insert(*disk);
    std::error_code ec;
    if (wanted.empty() || !fs::is_directory(alpha_dir, ec)) return 0;
    std::int64_t removed = 0;
    for (const auto& entry : fs::directory_iterator(alpha_dir)) {
        const std::string name = entry.path().filename().string();
        if (!ends_with_frame_extension(name) || dir_scan::is_hidden_or_staging(name)) continue;
        const auto disk = parse_disk_number(name);
        if (!disk || !wanted.count(*disk)) continue;
        // Through the folder as it is held, never one swapped in: a folder that happens to
        // carry a frame's name is no frame and is left.
        if (held_folder::remove_file(alpha_dir / name)) ++removed;
    }
    return removed;
}

std::vector<std::string> _empty_beyond_coverage(const fs::path& alpha_dir, const std::vector<std::string>& names,
                                                std::pair<int, int> size) {
    const cv::Mat blank = cv::Mat::zeros(size.first, size.second, CV_16UC1);
    std::vector<uchar> signature;
    try {
        if (!image_codecs::encode(".png", blank, signature)) signature.clear();
    } catch (const cv::Exception&) {
        signature.clear();
    }
    const auto publish = detail::publisher();
    std::vector<std::string> written;
    for (const std::string& name : names) {
        const auto disk = parse_disk_number(name);
        if (!disk) continue;
        const fs::path path = alpha_dir / _names::seq_name(alpha_dir, *disk, "png");
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        if (!signature.empty() && holds_exactly(path, signature)) continue;
        if (!publish(path.string(), blank))
            throw fs::filesystem_error("could not empty the MEMatte frame " + path.string(), path,
                                       std::make_error_code(std::errc::io_error));
        written.push_back(name);
    }
    return written;
}

}  // namespace tsy::alphaflow
