#pragma once
// What a removal or an Edge Fix delivered, read back by the tests of its plate's values.
#include <OpenEXR/ImfRgbaFile.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/tests/support.h"

namespace delivered_frames {

// The red-green-blue of a delivered frame, read with the format's own library.
inline cv::Mat read_delivered(const std::filesystem::path& file) {
    Imf::RgbaInputFile in(file.c_str());
    const Imath::Box2i dw = in.dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    std::vector<Imf::Rgba> px(static_cast<std::size_t>(w) * h);
    in.setFrameBuffer(px.data() - dw.min.x - static_cast<std::ptrdiff_t>(dw.min.y) * w, 1, static_cast<std::size_t>(w));
    in.readPixels(dw.min.y, dw.max.y);
    cv::Mat rgb(h, w, CV_32FC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Imf::Rgba& p = px[static_cast<std::size_t>(y) * w + x];
            rgb.at<cv::Vec3f>(y, x) = cv::Vec3f(p.r, p.g, p.b);
        }
    return rgb;
}

// The newest version folder of `versions`, or none.
inline std::filesystem::path newest(const std::filesystem::path& versions) {
    const std::vector<std::string> made = tsy::testing::names_in(versions);
    std::filesystem::path last;
    for (const std::string& name : made)
        if (name.rfind("v", 0) == 0) last = versions / name;
    return last;
}

}  // namespace delivered_frames
