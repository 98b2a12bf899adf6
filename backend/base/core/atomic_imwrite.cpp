// The image write of atomic_io: the one core function that needs the image codecs, built
// into tsy_base so that the core library links no image library.
#include "backend/base/core/atomic_io.h"

#include <exception>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/held_folder.h"

namespace tsy {

namespace fs = std::filesystem;

bool held_folder::imwrite_in(const HeldFolder& folder, const std::string& name, const cv::Mat& image) {
    // Encoded in memory and written through the folder's descriptor: the codec never opens
    // a name of its own, so a link planted at the staging name or the target is never
    // written through.
    try {
        std::vector<uchar> bytes;
        if (image.empty() || !cv::imencode(fs::path(name).extension().string(), image, bytes)) return false;
        folder.write_bytes(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool atomic_io::atomic_imwrite(const std::string& path, const cv::Mat& image) {
    const fs::path target(path);
    try {
        return held_folder::imwrite_in(held_folder::HeldFolder::open(target.parent_path()), target.filename().string(), image);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tsy
