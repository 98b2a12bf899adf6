// The image library's codecs behind one table. The codecs' library brings in, through its
// dependencies, some hundred and fifty more (geodata, medical and map formats among them):
// binding them took every process that linked it a tenth of a second before main. Built as
// a library of its own, it is opened only by a process that encodes or decodes through it.
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/codec_library/codec_table.h"

namespace {

bool encode(const std::string& ext, cv::InputArray image, std::vector<uchar>& bytes, const std::vector<int>& params) {
    return cv::imencode(ext, image, bytes, params);
}

cv::Mat decode(cv::InputArray buffer, int flags) { return cv::imdecode(buffer, flags); }

bool can_write(const std::string& filename) { return cv::haveImageWriter(filename); }

constexpr tsy::image_codecs::CodecTable kTable{tsy::image_codecs::kCodecTableVersion, &encode, &decode, &can_write};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tsy::image_codecs::CodecTable* tsy_image_codec_table() {
    return &kTable;
}
