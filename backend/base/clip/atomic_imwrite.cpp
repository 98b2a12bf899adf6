// The image write of atomic_io: the one core function that needs the image codecs, built
// into tsy_base (from here, beside them) so that the core library links no image library.
#include "backend/base/core/atomic_io.h"

#include <exception>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/image_codecs.h"
#include "backend/base/core/held_folder.h"

namespace tsy {

namespace fs = std::filesystem;

bool held_folder::imwrite_in(const HeldFolder& folder, const std::string& name, const cv::Mat& image) {
    // Encoded in memory and written through the folder's descriptor: the codec never opens
    // a name of its own, so a link planted at the staging name or the target is never
    // written through.
    try {
        std::vector<uchar> bytes;
        if (image.empty() || !image_codecs::encode(fs::path(name).extension().string(), image, bytes)) return false;
        folder.write_bytes(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void atomic_io::write_image(const fs::path& target, const cv::Mat& image) {
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = !image.empty() && image_codecs::encode(target.extension().string(), image, bytes);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded)
        throw fs::filesystem_error("cannot encode the image", target, std::make_error_code(std::errc::invalid_argument));
    held_folder::HeldFolder::open(target.parent_path())
        .write_bytes(target.filename().string(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool atomic_io::atomic_imwrite(const std::string& path, const cv::Mat& image) {
    try {
        write_image(fs::path(path), image);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tsy
