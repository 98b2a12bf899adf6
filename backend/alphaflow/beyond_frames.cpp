#include "backend/alphaflow/beyond_frames.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/dir_scan.h"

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
// content read only when the size matches.
bool holds_exactly(const fs::path& path, const std::vector<uchar>& bytes) {
    if (fs::file_size(path) != bytes.size()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "could not read " + path.string());
    const std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
        // unlink, not remove: a folder that happens to carry a frame's name is no frame.
        if (::unlink((alpha_dir / name).c_str()) == 0) ++removed;
    }
    return removed;
}

std::vector<std::string> _empty_beyond_coverage(const fs::path& alpha_dir, const std::vector<std::string>& names,
                                                std::pair<int, int> size) {
    const cv::Mat blank = cv::Mat::zeros(size.first, size.second, CV_16UC1);
    std::vector<uchar> signature;
    try {
        if (!cv::imencode(".png", blank, signature)) signature.clear();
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
