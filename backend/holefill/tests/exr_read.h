/*
 * Decodes a whole EXR file into one plane of floats per channel. The read function loads all
 * bytes, walks the header attributes with a bounds-checked cursor, then follows the chunk offset
 * table and unpacks each chunk into its rows. The header has to come first, because channel list,
 * compression and data window decide how long a chunk is and where its values go. Half values are
 * widened on the way, so a test compares plain floats whatever the file stores. Anything outside
 * the supported subset ends in a std::runtime_error instead of a partial image.
 */
#pragma once
// A reader of scanline OpenEXR files written here for the tests, apart from the codec the
// delivery is written with: uncompressed, ZIPS or ZIP, half or float channels. Enough to
// check the values a compositor would read from a delivered frame.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace exr_read {

struct Image {
    int width = 0;
    int height = 0;
    // Each channel by its name ("R", "G", "B", ...), row after row.
    std::map<std::string, std::vector<float>> channels;
    // Coordinates count from the top left corner of the data window, not from the file's own
    // origin. An unknown channel name throws std::out_of_range; x and y are not checked and must
    // lie inside width and height.
    float at(const std::string& channel, int x, int y) const {
        return channels.at(channel)[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(x)];
    }
};

namespace detail {

// Rebuilds the bits of a 32-bit float from the half's sign, 5-bit exponent (bias 15) and 10-bit
// mantissa. For 0x3C00 the exponent 15 becomes 127 and the mantissa is 0, which gives 1.0.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ffu, bits = 0;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal
            // A subnormal half is a normal float, so the mantissa is shifted up until its leading
            // one reaches bit 10, and the exponent drops by one per shift. For 0x0001 that takes
            // ten shifts, from 113 down to 103, giving 2 to the power of -24.
            exp = 127 - 15 + 1;
            while (!(mant & 0x400u)) {
                mant <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((mant & 0x3ffu) << 13);
        }
    } else if (exp == 31) {
        // A zero mantissa stays infinity; any other stays a NaN with its payload bits.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // For exponents below 15 the unsigned subtraction wraps, and adding 127 brings it back: 1
        // becomes 113.
        bits = sign | ((exp - 15 + 127) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A read position over bytes it does not own, so the vector must outlive it. The read function
// also moves p directly; a position past the end is noticed by the next need.
struct Cursor {
    const std::vector<unsigned char>& b;
    std::size_t p = 0;
    void need(std::size_t n) const {
        if (p + n > b.size()) throw std::runtime_error("EXR file ends early");
    }
    template <class T>
    T get() {
        need(sizeof(T));
        T v;
        // Copied and not cast, because header fields follow names of any length and so may be
        // unaligned.
        std::memcpy(&v, b.data() + p, sizeof(T));  // the file is little-endian, as this machine
        p += sizeof(T);
        return v;
    }
    // Steps over the closing zero as well. An empty result is how the format ends both the
    // attribute list and the channel list.
    std::string cstr() {
        std::string s;
        while (true) {
            need(1);
            const char c = static_cast<char>(b[p++]);
            if (c == 0) return s;
            s.push_back(c);
        }
    }
};

}  // namespace detail

inline Image read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    detail::Cursor c{bytes};
    if (c.get<std::uint32_t>() != 20000630u) throw std::runtime_error("not an EXR file: " + file.string());
    const std::uint32_t version = c.get<std::uint32_t>();
    // The low byte is the format version. The masked bits flag tiles, long names, deep data and
    // multi-part files, and one of them set is enough to refuse.
    if ((version & 0xff) != 2 || (version & 0x1e00u)) throw std::runtime_error("not a single-part scanline EXR");

    struct Channel {
        std::string name;
        int type = 0;  // 1 half, 2 float
    };
    std::vector<Channel> channels;
    // Stays -1 if the header names no compression, which the check after the loop then refuses.
    int compression = -1;
    // Holds xMin, yMin, xMax, yMax, with both corners inclusive. The starting values describe an
    // empty window of 0 by 0.
    std::int32_t box[4] = {0, 0, -1, -1};
    while (true) {
        const std::string name = c.cstr();
        if (name.empty()) break;
        const std::string type = c.cstr();
        const auto size = c.get<std::int32_t>();
        // The end is fixed before the value is read, so attributes of no interest are skipped by
        // their size and a parsed one leaves the cursor at the right place too.
        const std::size_t end = c.p + static_cast<std::size_t>(size);
        if (name == "channels") {
            while (true) {
                Channel ch;
                ch.name = c.cstr();
                if (ch.name.empty()) break;
                ch.type = c.get<std::int32_t>();
                c.p += 4;  // pLinear and reserved
                if (c.get<std::int32_t>() != 1 || c.get<std::int32_t>() != 1)
                    throw std::runtime_error("sub-sampled channels are not read here");
                if (ch.type != 1 && ch.type != 2) throw std::runtime_error("only half and float channels are read");
                channels.push_back(ch);
            }
        } else if (name == "compression") {
            compression = c.get<std::uint8_t>();
        } else if (name == "dataWindow") {
            for (auto& v : box) v = c.get<std::int32_t>();
        }
        c.p = end;
    }
    if (compression != 0 && compression != 2 && compression != 3)
        throw std::runtime_error("compression " + std::to_string(compression) + " is not read here");
    Image img;
    img.width = box[2] - box[0] + 1;
    img.height = box[3] - box[1] + 1;
    const int lines_per_chunk = compression == 3 ? 16 : 1;
    // Rounded up, so a short last chunk counts: 1080 lines in chunks of 16 give 68, the last with
    // 8 lines.
    const int chunks = (img.height + lines_per_chunk - 1) / lines_per_chunk;
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(chunks));
    // The table starts right after the empty name that ended the header, exactly where the loop
    // left the cursor.
    for (auto& o : offsets) o = c.get<std::uint64_t>();
    std::size_t row_bytes = 0;
    for (const auto& ch : channels) {
        row_bytes += static_cast<std::size_t>(img.width) * (ch.type == 1 ? 2 : 4);
        img.channels[ch.name].resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height));
    }
    for (std::uint64_t offset : offsets) {
        // Offsets count from the start of the file, so chunks may be stored in any order.
        c.p = static_cast<std::size_t>(offset);
        const int y0 = c.get<std::int32_t>() - box[1];
        const auto packed = static_cast<std::size_t>(c.get<std::int32_t>());
        c.need(packed);
        const int lines = std::min(lines_per_chunk, img.height - y0);
        const std::size_t raw_size = row_bytes * static_cast<std::size_t>(lines);
        std::vector<unsigned char> raw(bytes.begin() + static_cast<std::ptrdiff_t>(c.p),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(c.p + packed));
        // A block that compression would not shrink is stored as it is, with packed equal to
        // raw_size. It must skip the inflating and both steps that follow it.
        if (compression != 0 && packed < raw_size) {
            std::vector<unsigned char> t(raw_size);
            uLongf got = static_cast<uLongf>(raw_size);
            if (uncompress(t.data(), &got, raw.data(), static_cast<uLong>(packed)) != Z_OK || got != raw_size)
                throw std::runtime_error("a ZIP block does not inflate");
            // Each byte was stored as its difference from the one before, plus 128. This has to
            // run from front to back in place, since it needs the previous byte already restored:
            // 10 followed by 131 gives 13.
            for (std::size_t i = 1; i < t.size(); ++i) t[i] = static_cast<unsigned char>(t[i - 1] + t[i] - 128);
            raw.assign(raw_size, 0);
            // The first half holds the bytes of even positions, the second those of odd ones. It
            // is rounded up for odd sizes: with 5 bytes, three are even and two are odd.
            const std::size_t half = (raw_size + 1) / 2;
            for (std::size_t i = 0; i < raw_size; ++i) raw[i] = i % 2 == 0 ? t[i / 2] : t[half + i / 2];
        }
        // Must stand before the copying below, which moves through raw without checks of its own.
        if (raw.size() != raw_size) throw std::runtime_error("a block holds the wrong number of bytes");
        std::size_t p = 0;
        for (int line = 0; line < lines; ++line) {
            // Within a line each channel's whole row comes before the next channel's, so p runs on
            // across channels and lines.
            for (const auto& ch : channels) {  // stored in name order, as listed
                auto& out = img.channels[ch.name];
                for (int x = 0; x < img.width; ++x) {
                    float v;
                    if (ch.type == 1) {
                        std::uint16_t h;
                        std::memcpy(&h, raw.data() + p, 2);
                        v = detail::half_to_float(h);
                        p += 2;
                    } else {
                        std::memcpy(&v, raw.data() + p, 4);
                        p += 4;
                    }
                    out[static_cast<std::size_t>(y0 + line) * static_cast<std::size_t>(img.width) +
                        static_cast<std::size_t>(x)] = v;
                }
            }
        }
    }
    return img;
}

}  // namespace exr_read
