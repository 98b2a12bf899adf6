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
#include <zlib.h>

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

// A little-endian TIFF whose first directory declares what the test wants, with the fields
// libtiff needs to open it (its colour kind, one strip of a few bytes) but no real image
// data. `entries` are written as they stand, in order (a tag given twice, tile tags in
// place of the strip's); the image data sits right after the directory, and BitsPerSample
// (tag 258) holds `bits_count` values of `bits`.
struct TiffEntry {
    int tag;
    int type;  // 3 short, 4 long
    std::uint32_t value;
};
inline std::string tiff_entries(const std::vector<TiffEntry>& entries, std::uint32_t bits_count = 1, int bits = 8) {
    std::string out("II*\0", 4);
    put_le(out, 8, 4);
    const std::uint32_t after = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    put_le(out, entries.size(), 2);
    for (const TiffEntry& e : entries) {
        put_le(out, static_cast<std::uint64_t>(e.tag), 2);
        put_le(out, static_cast<std::uint64_t>(e.type), 2);
        const bool many_bits = e.tag == 258 && bits_count > 2;
        put_le(out, e.tag == 258 ? bits_count : 1, 4);
        if (e.tag == 258 && bits_count == 2) {
            put_le(out, e.value, 2);
            put_le(out, e.value, 2);
        } else {
            put_le(out, many_bits ? after + 16 : e.value, 4);
        }
    }
    put_le(out, 0, 4);
    out += std::string(16, '\0');  // the strip (or tile) data
    // Bits per sample of more samples than the value field holds lie after the data.
    for (std::uint32_t i = 0; bits_count > 2 && i < bits_count; ++i) put_le(out, static_cast<std::uint64_t>(bits), 2);
    return out;
}

inline std::string tiff(std::uint32_t width, std::uint32_t height, int samples = 3, int bits = 8) {
    const std::uint32_t data = 8 + 2 + 12 * 9 + 4;
    return tiff_entries({{256, 4, width},
                         {257, 4, height},
                         {258, 3, static_cast<std::uint32_t>(bits)},
                         {259, 3, 1},
                         {262, 3, samples >= 3 ? 2u : 1u},
                         {273, 4, data},
                         {277, 3, static_cast<std::uint32_t>(samples)},
                         {278, 4, height},
                         {279, 4, 16}},
                        static_cast<std::uint32_t>(samples), bits);
}

// A TIFF whose ImageWidth and ImageLength are given twice: first `width` x `height`, then
// `later_width` x `later_height` (libtiff keeps the first of a tag given twice).
inline std::string tiff_size_twice(std::uint32_t width, std::uint32_t height, std::uint32_t later_width,
                                   std::uint32_t later_height) {
    const std::uint32_t data = 8 + 2 + 12 * 11 + 4;
    return tiff_entries({{256, 4, width},
                         {257, 4, height},
                         {256, 4, later_width},
                         {257, 4, later_height},
                         {258, 3, 8},
                         {259, 3, 1},
                         {262, 3, 1},
                         {273, 4, data},
                         {277, 3, 1},
                         {278, 4, later_height},
                         {279, 4, 16}});
}

// A grey TIFF of `width` x `height` stored as one tile of `tile` pixels square.
inline std::string tiff_one_tile(std::uint32_t width, std::uint32_t height, std::uint32_t tile) {
    const std::uint32_t data = 8 + 2 + 12 * 11 + 4;
    return tiff_entries({{256, 4, width},
                         {257, 4, height},
                         {258, 3, 8},
                         {259, 3, 1},
                         {262, 3, 1},
                         {277, 3, 1},
                         {284, 3, 1},
                         {322, 4, tile},
                         {323, 4, tile},
                         {324, 4, data},
                         {325, 4, 16}});
}

// An OpenEXR file's bytes with one more attribute at the end of its (first) header: a
// second `dataWindow` declaring `box`, its size field saying `size` (a box is 16 bytes;
// the value is followed by zero bytes up to `size`).
inline std::string exr_second_data_window(const std::string& exr, std::int32_t x_max, std::int32_t y_max,
                                          std::uint32_t size) {
    std::size_t p = 8;
    while (p < exr.size() && exr[p] != '\0') {
        p = exr.find('\0', p) + 1;                 // name
        p = exr.find('\0', p) + 1;                 // type
        std::uint32_t n = 0;
        for (int k = 3; k >= 0; --k) n = (n << 8) | static_cast<unsigned char>(exr[p + static_cast<std::size_t>(k)]);
        p += 4 + n;
    }
    std::string attribute = std::string("dataWindow\0box2i\0", 17);
    put_le(attribute, size, 4);
    for (const std::int32_t v : {0, 0, x_max, y_max}) put_le(attribute, static_cast<std::uint32_t>(v), 4);
    attribute += std::string(size > 16 ? size - 16 : 0, '\0');
    return exr.substr(0, p) + attribute + exr.substr(p);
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
    at(804, 1, 2);  // filled to 32-bit words, as FFmpeg writes them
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

// A real 16x16 grey TIFF (a ramp: row y, column x holds 16 y + x) whose first directory
// also holds `tags` private tags, each `bytes` of undefined data, every one pointing at the
// same run of bytes after the picture.
inline std::string tiff_with_private_tags(int tags, std::uint32_t bytes) {
    const std::uint32_t entries = 9 + static_cast<std::uint32_t>(tags);
    const std::uint32_t strip = 8 + 2 + 12 * entries + 4, shared = strip + 256;
    std::string out("II*\0", 4);
    put_le(out, 8, 4);
    put_le(out, entries, 2);
    auto entry = [&](int tag, int type, std::uint32_t count, std::uint32_t value) {
        put_le(out, static_cast<std::uint64_t>(tag), 2);
        put_le(out, static_cast<std::uint64_t>(type), 2);
        put_le(out, count, 4);
        put_le(out, value, 4);
    };
    entry(256, 3, 1, 16);
    entry(257, 3, 1, 16);
    entry(258, 3, 1, 8);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 1);
    entry(273, 4, 1, strip);
    entry(277, 3, 1, 1);
    entry(278, 3, 1, 16);
    entry(279, 4, 1, 256);
    for (int i = 0; i < tags; ++i) entry(40000 + i, 7, bytes, shared);
    put_le(out, 0, 4);
    for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
    out += std::string(bytes, 'm');
    return out;
}

// `bytes` as a zlib stream compressed at `level`.
inline std::string zlib_compressed(const std::string& bytes, int level) {
    std::string z(compressBound(static_cast<uLong>(bytes.size())), '\0');
    uLongf z_size = static_cast<uLongf>(z.size());
    compress2(reinterpret_cast<Bytef*>(z.data()), &z_size, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uLong>(bytes.size()), level);
    z.resize(z_size);
    return z;
}

// A real 16x16 PNG (colour 90, 120, 150) with `chunks` compressed chunks of `kind` (zTXt,
// iTXt or iCCP) after its image header, each inflating to `inflated` bytes.
inline std::string png_with_compressed_chunks(int chunks, std::size_t inflated, const std::string& kind = "zTXt") {
    std::vector<uchar> buf;
    cv::imencode(".png", cv::Mat(16, 16, CV_8UC3, cv::Scalar(150, 120, 90)), buf);
    const std::string png(buf.begin(), buf.end());
    const std::string z = zlib_compressed(std::string(inflated, 'm'), 9);
    std::string extra;
    for (int i = 0; i < chunks; ++i) {
        const std::string name = "Comment" + std::to_string(i);
        // iTXt: compressed, method 0, no language, no translated keyword.
        const std::string head = kind == "iTXt" ? name + std::string("\0\1\0\0\0", 5) : name + std::string("\0\0", 2);
        extra += png_chunk(kind, head + z);
    }
    const std::size_t after_header = 8 + 25;
    return png.substr(0, after_header) + extra + png.substr(after_header);
}

// A real 16x16 PNG's signature and image header, then the start of a text chunk that
// declares `declared` bytes, where the file ends.
inline std::string png_cut_in_a_chunk_declaring(std::uint32_t declared) {
    std::vector<uchar> buf;
    cv::imencode(".png", cv::Mat(16, 16, CV_8UC3, cv::Scalar(150, 120, 90)), buf);
    std::string out(buf.begin(), buf.begin() + 8 + 25);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((declared >> shift) & 0xff);
    return out + "tEXt" + std::string("Comment\0cut short", 17);
}

// A real progressive 64x64 grey JPEG whose last scan is given `repeats` times more before
// its end-of-image marker.
inline std::string jpeg_scans_repeated(int repeats) {
    cv::Mat grey(64, 64, CV_8UC1);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) grey.at<uchar>(y, x) = static_cast<uchar>((x * 4 + y * 2) % 256);
    std::vector<uchar> buf;
    cv::imencode(".jpg", grey, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::string jpg(buf.begin(), buf.end());
    const std::size_t last = jpg.rfind(std::string("\xff\xda", 2));
    const std::string scan = jpg.substr(last, jpg.size() - 2 - last);
    std::string out = jpg.substr(0, jpg.size() - 2);
    for (int i = 0; i < repeats; ++i) out += scan;
    return out + std::string("\xff\xd9", 2);
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tsy::testing::crafted
