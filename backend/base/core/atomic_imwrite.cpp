// The image write of atomic_io: the one core function that needs the image codecs, built
// into tsy_base so that the core library links no image library.
#include "backend/base/core/atomic_io.h"

#include <exception>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace tsy::atomic_io {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

bool atomic_imwrite(const std::string& path, const cv::Mat& image) {
    const fs::path target(path);
    const fs::path tmp = detail::image_staging_name(target, detail::next_counter());
    try {
        if (image.empty() || !cv::imwrite(tmp.string(), image)) {
            remove_quietly(tmp);
            return false;
        }
        atomic_replace(tmp, target);
        return true;
    } catch (const std::exception&) {
        remove_quietly(tmp);
        return false;
    }
}

}  // namespace tsy::atomic_io
