#pragma once
// Stills whose headers say what a test wants them to say, whatever data follows: a few
// hundred bytes that declare a huge picture, or a header cut short. Each is built from the
// format's own layout, by hand, so that no decoder is asked to make one.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tsy::testing::crafted {

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
}

// A PNG chunk with its length and check sum.
inline std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    put_be(out, data.size(), 4);
    const std::string body = type + data;
    out += body;
    put_be(out, crc32(body), 4);
    return out;
}

// A PNG's signature and image header (colour type 2: RGB) and its end, no image data.
inline std::string png(std::uint32_t width, std::uint32_t height, int depth = 8, int colour_type = 2) {
    std::string ihdr;
    put_be(ihdr, width, 4);
    put_be(ihdr, height, 4);
    ihdr += static_cast<char>(depth);
    ihdr += static_cast<char>(colour_type);
    ihdr += std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IEND", "");
}

// Where a crafted JPEG stops: whole, without its end-of-image marker, or a few bytes into
// its scan (as a file cut short in a copy stops).
enum class JpegCut { none, end_marker, in_scan };

// A real baseline JPEG of a small picture whose frame header is then made to declare
// `width` x `height`, cut where `cut` says.
inline std::string jpeg(int width, int height, JpegCut cut = JpegCut::none) {
    std::vector<uchar> buf;
    cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(90, 120, 150)), buf);
    std::string out(buf.begin(), buf.end());
    for (std::size_t p = 2; p + 9 < out.size();) {
        const auto code = static_cast<unsigned char>(out[p + 1]);
        const std::size_t length = (static_cast<unsigned char>(out[p + 2]) << 8) | static_cast<unsigned char>(out[p + 3]);
        if (code == 0xc0) {
            out[p + 5] = static_cast<char>(height >> 8);
            out[p + 6] = static_cast<char>(height & 0xff);
            out[p + 7] = static_cast<char>(width >> 8);
            out[p + 8] = static_cast<char>(width & 0xff);
        }
        if (code == 0xda) {
            if (cut == JpegCut::in_scan) out.resize(p + 2 + length + 4);
            break;
        }
        p += 2 + length;
    }
    if (cut == JpegCut::end_marker) out.resize(out.size() - 2);
    return out;
}

// A little-endian TIFF whose first directory declares the size, samples and bits given.
inline std::string tiff(std::uint32_t width, std::uint32_t height, int samples = 3, int bits = 8) {
    std::string out("II*\0", 4);
    put_le(out, 8, 4);
    put_le(out, 4, 2);
    auto entry = [&](int tag, int type, std::uint32_t value) {
        put_le(out, static_cast<std::uint64_t>(tag), 2);
        put_le(out, static_cast<std::uint64_t>(type), 2);
        put_le(out, 1, 4);
        put_le(out, value, 4);
    };
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, static_cast<std::uint32_t>(bits));
    entry(277, 3, static_cast<std::uint32_t>(samples));
    put_le(out, 0, 4);
    return out;
}

// A big-endian DPX file header of the size given, RGB 10-bit, no image data.
inline std::string dpx(std::uint32_t width, std::uint32_t height) {
    std::string out(2048, '\0');
    out.replace(0, 4, "SDPX");
    auto at = [&](std::size_t p, std::uint64_t v, int bytes) {
        std::string b;
        put_be(b, v, bytes);
        out.replace(p, b.size(), b);
    };
    at(4, 2048, 4);
    at(772, width, 4);
    at(776, height, 4);
    out[800] = 50;  // RGB
    out[803] = 10;
    return out;
}

inline std::string bmp(std::int32_t width, std::int32_t height) {
    std::string out("BM");
    put_le(out, 54, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    out += std::string(24, '\0');
    return out;
}

// A lossless WebP whose header declares the size given (each side at most 16384).
inline std::string webp(std::uint32_t width, std::uint32_t height) {
    std::string out("RIFF");
    put_le(out, 30, 4);
    out += "WEBPVP8L";
    put_le(out, 10, 4);
    out += '\x2f';
    put_le(out, (width - 1) | ((height - 1) << 14), 4);
    out += std::string(5, '\0');
    return out;
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tsy::testing::crafted
