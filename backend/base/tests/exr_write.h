#pragma once
// A writer of small uncompressed scanline OpenEXR files for the tests, with a data window
// of its own apart from the display window (the image library's writer always makes the
// two the same): float channels B, G, R, as a renderer writes overscan or a cropped
// region.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::testing {

struct ExrBox {
    int x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// `bgr` (CV_32FC3) is the data window's pixels; its size must be the data window's.
inline void write_windowed_exr(const std::filesystem::path& path, const cv::Mat& bgr, const ExrBox& data,
                               const ExrBox& display) {
    CV_Assert(bgr.type() == CV_32FC3 && bgr.cols == data.x_max - data.x_min + 1 &&
              bgr.rows == data.y_max - data.y_min + 1);
    std::string out;
    auto i32 = [&](std::int32_t v) {
        for (int k = 0; k < 4; ++k) out += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xff);
    };
    auto f32 = [&](float f) {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        i32(static_cast<std::int32_t>(v));
    };
    auto text = [&](const std::string& s) {
        out += s;
        out += '\0';
    };
    auto box = [&](const ExrBox& b) {
        i32(b.x_min);
        i32(b.y_min);
        i32(b.x_max);
        i32(b.y_max);
    };
    out += "\x76\x2f\x31\x01";
    i32(2);
    text("channels");
    text("chlist");
    i32(3 * (2 + 16) + 1);
    for (const char* name : {"B", "G", "R"}) {
        text(name);
        i32(2);  // FLOAT
        out += std::string(4, '\0');
        i32(1);
        i32(1);
    }
    out += '\0';
    text("compression");
    text("compression");
    i32(1);
    out += '\0';
    text("dataWindow");
    text("box2i");
    i32(16);
    box(data);
    text("displayWindow");
    text("box2i");
    i32(16);
    box(display);
    text("lineOrder");
    text("lineOrder");
    i32(1);
    out += '\0';
    text("pixelAspectRatio");
    text("float");
    i32(4);
    f32(1.0f);
    text("screenWindowCenter");
    text("v2f");
    i32(8);
    f32(0.0f);
    f32(0.0f);
    text("screenWindowWidth");
    text("float");
    i32(4);
    f32(1.0f);
    out += '\0';
    // The offset table, then one block per scan line: y, byte count, the channels in
    // name order.
    const std::size_t line_bytes = static_cast<std::size_t>(bgr.cols) * 3 * 4;
    const std::size_t table_at = out.size();
    const std::size_t first_block = table_at + static_cast<std::size_t>(bgr.rows) * 8;
    for (int y = 0; y < bgr.rows; ++y) {
        const std::uint64_t at = first_block + static_cast<std::size_t>(y) * (8 + line_bytes);
        for (int k = 0; k < 8; ++k) out += static_cast<char>((at >> (8 * k)) & 0xff);
    }
    for (int y = 0; y < bgr.rows; ++y) {
        i32(data.y_min + y);
        i32(static_cast<std::int32_t>(line_bytes));
        for (int c = 0; c < 3; ++c)  // B, G, R: the picture's own channel order
            for (int x = 0; x < bgr.cols; ++x) f32(bgr.at<cv::Vec3f>(y, x)[c]);
    }
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace tsy::testing
