// The table of image codec calls that the codec library hands the program once it is
// loaded. Shared by the library and by image_codecs, which loads it at the first use.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::image_codecs {

struct CodecTable {
    // Raised whenever a call changes its form, so that a library left from another build
    // is refused rather than called with the wrong arguments.
    int version;
    bool (*encode)(const std::string& ext, cv::InputArray image, std::vector<uchar>& bytes,
                   const std::vector<int>& params);
    cv::Mat (*decode)(cv::InputArray buffer, int flags);
    bool (*can_write)(const std::string& filename);
};

inline constexpr int kCodecTableVersion = 1;

}  // namespace tsy::image_codecs

// The one symbol the codec library exports.
extern "C" const tsy::image_codecs::CodecTable* tsy_image_codec_table();
