#include "cli/alphahost/review_maps.h"

#include <filesystem>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"

namespace tsy::matte_review::review_maps {

namespace fs = std::filesystem;

namespace {
bool is_png(const fs::path& p) {
    std::string ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}
}  // namespace

bool carry_base(const std::string& mematte_path, const std::string& recover_path) {
    if (mematte_path.empty() || recover_path.empty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(mematte_path, ec) || !is_png(mematte_path) || !is_png(recover_path)) return false;
    try {
        tsy::durable::make_folders(fs::path(recover_path).parent_path(), ec);
        atomic_io::write_bytes(recover_path, atomic_io::read_bytes(mematte_path));
        return true;
    } catch (const std::exception&) {
        return false;  // the caller decodes and writes the frame itself
    }
}

bool write_recover(const std::string& recover_path, const cv::Mat& alpha) {
    std::error_code ec;
    if (fs::path(recover_path).has_parent_path()) tsy::durable::make_folders(fs::path(recover_path).parent_path(), ec);
    return atomic_io::atomic_imwrite(recover_path, alpha);
}

}  // namespace tsy::matte_review::review_maps
