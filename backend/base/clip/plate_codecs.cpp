#include "backend/base/clip/plate_codecs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <unistd.h>
#include <utility>
#include <vector>

#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringVectorAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <libdeflate.h>
#include <opencv2/imgcodecs.hpp>
#include <png.h>
#include <tiffio.h>

#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/gpu/memory_budget.h"

namespace fs = std::filesystem;

namespace tsy::plate_codecs {

namespace {

// The int attribute by which an OpenEXR file says it is an ACES image container.
constexpr const char* ACES_CONTAINER_FLAG = "acesImageContainerFlag";

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
    throw jpeg_proxy::FrameReadError("cannot decode frame " + path.string() + (why.empty() ? "" : ": " + why));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
    if (a <= 0 || b <= 0) return 0;
    return a > kInt64Max / b ? kInt64Max : a * b;
}
std::int64_t add_sat(std::int64_t a, std::int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

// An OpenEXR input over a still already open: every read is a pread at the stream's own
// position, so that several readers share the one descriptor.
class StillIn : public Imf::IStream {
public:
    explicit StillIn(const still_header::Still& still) : Imf::IStream(still.path().c_str()), still_(still) {}
    bool read(char c[], int n) override {
        if (n < 0) throw Iex::InputExc("a negative read");
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            const ssize_t r = ::pread(still_.fd(), c + got, static_cast<std::size_t>(n) - got, static_cast<off_t>(at_ + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw Iex::InputExc("Early end of file");
            got += static_cast<std::size_t>(r);
        }
        at_ += got;
        return at_ < still_.size();
    }
    std::uint64_t tellg() override { return at_; }
    void seekg(std::uint64_t pos) override { at_ = pos; }

private:
    const still_header::Still& still_;
    std::uint64_t at_ = 0;
};

// The names below `prefix` ("" or "beauty.") that make a picture: R, G and B, or Y.
bool holds_picture(const std::set<std::string>& channels, const std::string& prefix, bool any_of_rgb) {
    const bool r = channels.count(prefix + "R") > 0, g = channels.count(prefix + "G") > 0,
               b = channels.count(prefix + "B") > 0;
    return (any_of_rgb ? (r || g || b) : (r && g && b)) || channels.count(prefix + "Y") > 0;
}

// A float slice of channel `c` of `out` (n channels), laid so that the data window's
// corner (x0, y0) lands on its first pixel.
Imf::Slice slice_of(cv::Mat& out, int c, int x0, int y0) {
    const std::size_t xs = sizeof(float) * static_cast<std::size_t>(out.channels());
    const std::size_t ys = out.step[0];
    char* base = reinterpret_cast<char*>(out.data) + sizeof(float) * static_cast<std::size_t>(c) -
                 static_cast<std::ptrdiff_t>(x0) * static_cast<std::ptrdiff_t>(xs) -
                 static_cast<std::ptrdiff_t>(y0) * static_cast<std::ptrdiff_t>(ys);
    return Imf::Slice(Imf::FLOAT, base, xs, ys);
}

// Luminance with subsampled chroma, rebuilt by the format's own reader with the file's
// chromaticities (Rec. 709 when it names none).
cv::Mat read_luminance_chroma(const still_header::Still& still, const std::string& layer, int w, int h, int x0, int y0,
                              bool alpha) {
    StillIn stream(still);
    Imf::RgbaInputFile in(stream, layer);
    Imf::Array2D<Imf::Rgba> px(h, w);
    in.setFrameBuffer(&px[0][0] - x0 - static_cast<std::ptrdiff_t>(y0) * w, 1, static_cast<std::size_t>(w));
    in.readPixels(in.dataWindow().min.y, in.dataWindow().max.y);
    cv::Mat out(h, w, alpha ? CV_32FC4 : CV_32FC3);
    for (int y = 0; y < h; ++y) {
        float* o = out.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const Imf::Rgba& p = px[y][x];
            *o++ = p.b;
            *o++ = p.g;
            *o++ = p.r;
            if (alpha) *o++ = p.a;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> picture_layer(const std::set<std::string>& channels, std::set<std::string>* layers) {
    if (holds_picture(channels, "", /*any_of_rgb=*/true)) return std::string();
    std::set<std::string> found;
    for (const auto& name : channels) {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string layer = name.substr(0, dot);
        if (holds_picture(channels, layer + ".", /*any_of_rgb=*/false)) found.insert(layer);
    }
    std::vector<std::string> named;
    for (const auto& layer : found) {
        const auto dot = layer.rfind('.');
        const std::string last = lower(dot == std::string::npos ? layer : layer.substr(dot + 1));
        if (last == "beauty" || last == "combined" || last == "rgba") named.push_back(layer);
    }
    if (layers) *layers = found;
    if (named.size() == 1) return named.front();
    if (named.empty() && found.size() == 1) return *found.begin();
    return std::nullopt;
}

namespace {

// The little-endian number of 32 bits at `p` of `b` (EXR headers and chunk tables).
std::uint32_t le32_at(std::string_view b, std::size_t p) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[p + static_cast<std::size_t>(k)]);
    return v;
}

std::uint64_t le64_at(std::string_view b, std::size_t p) {
    return std::uint64_t{le32_at(b, p)} | (std::uint64_t{le32_at(b, p + 4)} << 32);
}

// What the header of a plain float EXR says: its data window, its compression and where
// its chunk table begins. None for any other header, or one not wholly within `bytes`.
struct PlainExr {
    int x0 = 0, y0 = 0, width = 0, height = 0;
    int compression = 0;
    std::size_t table = 0;
};

std::optional<PlainExr> plain_exr_header(std::string_view bytes) {
    // Version 2, one part of scan lines, short names.
    if (bytes.size() < 8 || le32_at(bytes, 0) != 20000630u || le32_at(bytes, 4) != 2u) return std::nullopt;
    std::size_t p = 8;
    auto text = [&]() -> std::optional<std::string_view> {
        const std::size_t nul = bytes.find('\0', p);
        if (nul == std::string_view::npos) return std::nullopt;
        const std::string_view t = bytes.substr(p, nul - p);
        p = nul + 1;
        return t;
    };
    PlainExr h;
    bool channels = false, window = false, compression = false;
    for (;;) {
        if (p >= bytes.size()) return std::nullopt;
        if (bytes[p] == '\0') {
            ++p;
            break;
        }
        const auto name = text();
        const auto type = name ? text() : std::nullopt;
        if (!type || p + 4 > bytes.size()) return std::nullopt;
        const std::uint32_t size = le32_at(bytes, p);
        p += 4;
        if (size > bytes.size() - p) return std::nullopt;
        const std::string_view value = bytes.substr(p, size);
        p += size;
        if (*name == "channels") {
            if (*type != "chlist") return std::nullopt;
            // Exactly B, G and R, in that order (the file sorts them by name), each of 32-bit
            // floats, every pixel sampled.
            static const std::string_view want[] = {"B", "G", "R"};
            std::size_t q = 0;
            for (const std::string_view c : want) {
                if (value.size() < q + c.size() + 1 + 16 || value.substr(q, c.size()) != c || value[q + c.size()] != '\0')
                    return std::nullopt;
                q += c.size() + 1;
                if (le32_at(value, q) != 2u || le32_at(value, q + 8) != 1u || le32_at(value, q + 12) != 1u)
                    return std::nullopt;
                q += 16;
            }
            if (value.size() != q + 1 || value[q] != '\0') return std::nullopt;
            channels = true;
        } else if (*name == "dataWindow") {
            if (*type != "box2i" || size != 16) return std::nullopt;
            const auto at = [&](std::size_t k) { return static_cast<std::int32_t>(le32_at(value, 4 * k)); };
            const std::int64_t w = std::int64_t{at(2)} - at(0) + 1, hh = std::int64_t{at(3)} - at(1) + 1;
            if (w <= 0 || hh <= 0 || w > (1 << 20) || hh > (1 << 20)) return std::nullopt;
            h.x0 = at(0);
            h.y0 = at(1);
            h.width = static_cast<int>(w);
            h.height = static_cast<int>(hh);
            window = true;
        } else if (*name == "compression") {
            if (*type != "compression" || size != 1) return std::nullopt;
            h.compression = static_cast<unsigned char>(value[0]);
            if (h.compression != Imf::NO_COMPRESSION && h.compression != Imf::ZIPS_COMPRESSION &&
                h.compression != Imf::ZIP_COMPRESSION)
                return std::nullopt;
            compression = true;
        } else if (*name == "type" || *name == "tiles" || *name == "chunkCount") {
            return std::nullopt;
        }
    }
    if (!channels || !window || !compression) return std::nullopt;
    h.table = p;
    return h;
}

}  // namespace

namespace {

using ReadBytes = std::function<std::string(std::uint64_t, std::size_t)>;

// How many lines a chunk of a plain float EXR holds.
int plain_exr_chunk_lines(const PlainExr& h) { return h.compression == Imf::ZIP_COMPRESSION ? 16 : 1; }

// Decodes a plain float EXR whose header says `h`, its bytes read through `read` (up to
// `n` bytes from `at`, fewer at the end) a chunk at a time from a file of `size` bytes:
// each line's blue-green-red floats go to `line_at(row, at_in_chunk)`, and `chunk_done(row,
// rows)` is told once a chunk's lines are all there. False for bytes that do not decode
// whole here; the lines told before then are of no use.
template <class LineAt, class ChunkDone>
bool plain_exr_lines(const PlainExr& h, std::uint64_t size, const ReadBytes& read, LineAt line_at,
                     ChunkDone chunk_done) {
    const int lines = plain_exr_chunk_lines(h);
    const std::size_t chunks = (static_cast<std::size_t>(h.height) + lines - 1) / static_cast<std::size_t>(lines);
    const std::size_t line_bytes = static_cast<std::size_t>(h.width) * 3 * sizeof(float);
    // No deflate stream inflates more than about a thousand times: a window declaring
    // more than the file can hold is not taken up here.
    constexpr std::size_t kMostInflation = 1100;
    if (line_bytes * static_cast<std::size_t>(h.height) / kMostInflation > size) return false;
    const std::string table = read(h.table, 8 * chunks);
    if (table.size() != 8 * chunks) return false;
    std::vector<unsigned char> packed(line_bytes * static_cast<std::size_t>(std::min(lines, h.height)));
    std::vector<unsigned char> raw(packed.size());
    libdeflate_decompressor* inflater = nullptr;
    struct Free {
        libdeflate_decompressor*& d;
        ~Free() {
            if (d) libdeflate_free_decompressor(d);
        }
    } free_inflater{inflater};
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint64_t at = le64_at(table, 8 * c);
        const std::string head = at < size ? read(at, 8) : std::string();
        if (head.size() != 8) return false;
        const std::int64_t row = std::int64_t{static_cast<std::int32_t>(le32_at(head, 0))} - h.y0;
        const std::uint32_t stored = le32_at(head, 4);
        if (row != static_cast<std::int64_t>(c) * lines) return false;
        const int rows = std::min(lines, h.height - static_cast<int>(row));
        const std::size_t want = line_bytes * static_cast<std::size_t>(rows);
        if (stored > want || stored > size - at - 8) return false;
        const std::string data = read(at + 8, stored);
        if (data.size() != stored) return false;
        const auto* lines_at = reinterpret_cast<const unsigned char*>(data.data());
        if (stored < want) {
            // Inflated, then the predictor undone and the two halves interleaved again, as
            // the library's own zip reader does.
            if (h.compression == Imf::NO_COMPRESSION) return false;
            if (!inflater && !(inflater = libdeflate_alloc_decompressor())) return false;
            if (libdeflate_zlib_decompress(inflater, data.data(), stored, packed.data(), want, nullptr) !=
                LIBDEFLATE_SUCCESS)
                return false;
            for (std::size_t i = 1; i < want; ++i)
                packed[i] = static_cast<unsigned char>(int{packed[i - 1]} + int{packed[i]} - 128);
            const std::size_t half = (want + 1) / 2;
            for (std::size_t i = 0; i < want / 2; ++i) {
                raw[2 * i] = packed[i];
                raw[2 * i + 1] = packed[half + i];
            }
            if (want % 2) raw[want - 1] = packed[half - 1];
            lines_at = raw.data();
        }
        // Each line holds its channels one after another: blue, green, red.
        const std::size_t plane = static_cast<std::size_t>(h.width) * sizeof(float);
        for (int r = 0; r < rows; ++r) {
            const unsigned char* line = lines_at + line_bytes * static_cast<std::size_t>(r);
            float* dst = line_at(static_cast<int>(row) + r, r);
            for (int k = 0; k < 3; ++k)
                for (int x = 0; x < h.width; ++x)
                    std::memcpy(dst + 3 * static_cast<std::size_t>(x) + k, line + plane * k + sizeof(float) * x,
                                sizeof(float));
        }
        chunk_done(static_cast<int>(row), rows);
    }
    return true;
}

// The picture of a plain float EXR whose header says `h`, in blue-green-red floats. None
// for bytes that do not decode whole here.
std::optional<cv::Mat> plain_exr_picture(const PlainExr& h, std::uint64_t size, const ReadBytes& read) {
    cv::Mat out(h.height, h.width, CV_32FC3);
    if (!plain_exr_lines(
            h, size, read, [&out](int row, int) { return out.ptr<float>(row); }, [](int, int) {}))
        return std::nullopt;
    return out;
}

// The header of a plain float EXR from the still's first bytes; none for any other still.
std::optional<PlainExr> plain_exr_header_of(const still_header::Still& still) {
    constexpr std::size_t kHead = 64 * 1024;
    return plain_exr_header(still.read(0, kHead));
}

ReadBytes reader_of(const still_header::Still& still) {
    return [&still](std::uint64_t at, std::size_t n) { return still.read(at, n); };
}

// The same picture in 8 bits, each value times 255 rounded and held to 0..255 as the
// image library converts floats to bytes. Only a chunk's lines are ever held as floats.
std::optional<cv::Mat> plain_exr_picture_8bit(const PlainExr& h, std::uint64_t size, const ReadBytes& read) {
    cv::Mat out(h.height, h.width, CV_8UC3);
    cv::Mat chunk(plain_exr_chunk_lines(h), h.width, CV_32FC3);
    const auto line = [&chunk](int, int at) { return chunk.ptr<float>(at); };
    const auto chunk_done = [&](int row, int rows) {
        cv::Mat into = out.rowRange(row, row + rows);
        chunk.rowRange(0, rows).convertTo(into, CV_8U, 255.0);
    };
    if (!plain_exr_lines(h, size, read, line, chunk_done)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<cv::Mat> decode_plain_exr(std::string_view bytes) {
    const std::optional<PlainExr> h = plain_exr_header(bytes);
    if (!h) return std::nullopt;
    return plain_exr_picture(*h, bytes.size(), [bytes](std::uint64_t at, std::size_t n) {
        return at >= bytes.size() ? std::string() : std::string(bytes.substr(static_cast<std::size_t>(at), n));
    });
}

std::optional<cv::Mat> read_plain_exr_8bit(const still_header::Still& still) {
    const std::optional<PlainExr> h = plain_exr_header_of(still);
    if (!h) return std::nullopt;
    return plain_exr_picture_8bit(*h, still.size(), reader_of(still));
}

std::optional<cv::Mat> read_exr(const fs::path& path) {
    const still_header::Still still(path);
    return read_exr(still);
}

std::optional<cv::Mat> read_exr(const still_header::Still& still) {
    const fs::path& path = still.path();
    // A plain float picture is decoded here, a chunk at a time from the open file: the
    // library's reader copies its floats one byte at a time and inflates with a slower
    // stream. Any other still is told from its header's first bytes.
    if (const std::optional<PlainExr> h = plain_exr_header_of(still))
        if (std::optional<cv::Mat> plain = plain_exr_picture(*h, still.size(), reader_of(still))) return plain;
    try {
        StillIn stream(still);
        Imf::MultiPartInputFile file(stream);
        const Imf::Header& header = file.header(0);
        if (header.hasType() && Imf::isDeepData(header.type())) return std::nullopt;
        std::set<std::string> names;
        for (auto it = header.channels().begin(); it != header.channels().end(); ++it) names.insert(it.name());
        std::set<std::string> layers;
        const std::optional<std::string> layer = picture_layer(names, &layers);
        if (!layer) {
            if (layers.empty()) refuse(path, "it holds no R, G, B or Y channels (its channels: " + listed(names) + ")");
            refuse(path, "its picture lies in named layers and none is plainly the one to import (its layers: " +
                             listed(layers) +
                             "); write the one to import as the file's R, G, B channels, or name its layer beauty");
        }
        const std::string p = layer->empty() ? "" : *layer + ".";
        const Imath::Box2i dw = header.dataWindow();
        const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
        if (w <= 0 || h <= 0) refuse(path, "its data window is empty");
        const bool alpha = names.count(p + "A") > 0;
        const bool rgb = names.count(p + "R") || names.count(p + "G") || names.count(p + "B");
        if (!rgb && (names.count(p + "RY") || names.count(p + "BY")))
            return read_luminance_chroma(still, *layer, w, h, dw.min.x, dw.min.y, alpha);

        // Channels in the image library's order: blue, green, red, alpha; or grey (and alpha).
        std::vector<std::string> wanted;
        if (rgb) wanted = {"B", "G", "R"};
        else wanted = {"Y"};
        if (alpha) wanted.push_back("A");
        cv::Mat out(h, w, CV_32FC(static_cast<int>(wanted.size())), cv::Scalar::all(0));
        Imf::FrameBuffer fb;
        // A 32-bit unsigned integer channel is read as its codes, then given as fractions of
        // their full scale: as float its codes would be numbers in the billions.
        std::vector<std::pair<int, cv::Mat>> codes;
        for (std::size_t c = 0; c < wanted.size(); ++c) {
            const Imf::Channel* channel = header.channels().findChannel(p + wanted[c]);
            if (!channel) continue;
            if (channel->type != Imf::UINT) {
                fb.insert(p + wanted[c], slice_of(out, static_cast<int>(c), dw.min.x, dw.min.y));
                continue;
            }
            codes.emplace_back(static_cast<int>(c), cv::Mat(h, w, CV_32SC1));
            cv::Mat& u = codes.back().second;
            char* base = reinterpret_cast<char*>(u.data) - static_cast<std::ptrdiff_t>(dw.min.x) * 4 -
                         static_cast<std::ptrdiff_t>(dw.min.y) * static_cast<std::ptrdiff_t>(u.step[0]);
            fb.insert(p + wanted[c], Imf::Slice(Imf::UINT, base, 4, u.step[0]));
        }
        Imf::InputPart part(file, 0);
        part.setFrameBuffer(fb);
        part.readPixels(dw.min.y, dw.max.y);
        const int n = out.channels();
        for (const auto& [c, u] : codes)
            for (int y = 0; y < h; ++y) {
                const std::uint32_t* src = u.ptr<std::uint32_t>(y);
                float* dst = out.ptr<float>(y) + c;
                for (int x = 0; x < w; ++x) dst[static_cast<std::size_t>(x) * n] = static_cast<float>(src[x] / 4294967295.0);
            }
        return out;
    } catch (const jpeg_proxy::FrameReadError&) {
        throw;
    } catch (const std::exception& e) {
        refuse(path, e.what());
    }
}

std::optional<float> exr_pixel_aspect(const fs::path& path) {
    try {
        const still_header::Still still(path);
        const std::optional<still_header::Declared> d = still_header::measure(still);
        if (!d || d->format != "OpenEXR") return std::nullopt;
        return d->pixel_aspect;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Scan lines a chunk of each compression method holds.
int exr_lines_per_chunk(Imf::Compression c) {
    switch (c) {
        case Imf::ZIP_COMPRESSION: case Imf::PXR24_COMPRESSION: return 16;
        case Imf::PIZ_COMPRESSION: case Imf::B44_COMPRESSION: case Imf::B44A_COMPRESSION: case Imf::DWAA_COMPRESSION: return 32;
        case Imf::DWAB_COMPRESSION: return 256;
        default: return 1;
    }
}

std::int64_t side_of(int lo, int hi) { return std::int64_t{hi} - lo + 1; }

}  // namespace

namespace {

// The bytes each attribute type of a fixed size holds, as OpenEXR reads it whatever the
// size field says.
std::optional<std::uint32_t> exr_fixed_size(const std::string& type) {
    static const std::map<std::string, std::uint32_t> sizes = {
        {"box2i", 16}, {"box2f", 16}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24},
        {"int", 4}, {"float", 4}, {"double", 8}, {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
        {"deepImageState", 1}, {"m33f", 36}, {"m44f", 64}, {"m33d", 72}, {"m44d", 128}, {"chromaticities", 32},
        {"keycode", 28}, {"timecode", 8}, {"rational", 8}, {"tiledesc", 9}};
    const auto it = sizes.find(type);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
}

// Walks the still's headers as OpenEXR will read them, before it does: OpenEXR allocates
// what an attribute's size field (or a preview's sides) declares before it reads a byte of
// it, so an attribute declaring more than the file holds, a fixed-size attribute whose
// size field says otherwise (the library would read on from another place than its size
// says), a channel list that does not end where its size says and a preview whose sides
// are not its size are a damaged header.
void walk_exr_headers(const still_header::Still& still, int version) {
    const std::uint64_t file = still.size();
    std::uint64_t p = 8;
    auto text = [&](const char* what) {
        const std::string b = still.read(p, 256);
        const std::size_t nul = b.find('\0');
        if (nul == std::string::npos) still.damaged("OpenEXR", std::string("an attribute ") + what + " without its end");
        p += nul + 1;
        return b.substr(0, nul);
    };
    for (int part = 0;; ++part) {
        for (;;) {
            const std::string first = still.read(p, 1);
            if (first.empty()) still.damaged("OpenEXR", "a header cut short");
            if (first[0] == '\0') {
                ++p;
                break;
            }
            const std::string name = text("name");
            const std::string type = text("type");
            const std::string field = still.read(p, 4);
            if (field.size() < 4) still.damaged("OpenEXR", "a header cut short");
            const std::uint32_t size = le32_at(field, 0);
            p += 4;
            if (size > 0x7fffffffu || size > file - std::min(p, file))
                still.damaged("OpenEXR", "its attribute " + name + " declares " + std::to_string(size) +
                                             " bytes, more than the file holds");
            if (const auto fixed = exr_fixed_size(type); fixed && *fixed != size)
                still.damaged("OpenEXR", "its attribute " + name + " of type " + type + " declares " + std::to_string(size) +
                                             " bytes, not the " + std::to_string(*fixed) + " its type holds");
            const std::string value = still.read(p, size);
            if (type == "chlist") {
                std::size_t q = 0;
                for (;;) {
                    const std::size_t nul = value.find('\0', q);
                    if (nul == std::string::npos) still.damaged("OpenEXR", "a channel list without its end");
                    if (nul == q) {
                        q = nul + 1;
                        break;
                    }
                    q = nul + 17;
                }
                if (q != size) still.damaged("OpenEXR", "a channel list that does not end where its size says");
            }
            if (type == "preview" &&
                (size < 8 || std::uint64_t{le32_at(value, 0)} * le32_at(value, 4) * 4 + 8 != size))
                still.damaged("OpenEXR", "a preview whose sides are not its size");
            p += size;
        }
        if (!Imf::isMultiPart(version) || part > 1024) return;
        const std::string next = still.read(p, 1);
        if (next.empty() || next[0] == '\0') return;
    }
}

}  // namespace

namespace {

// A stereo picture (a "multiView" attribute naming more than one view, or parts of views of
// their own) would come in as one of its eyes without a word: it is refused naming them.
void refuse_views(const still_header::Still& still, const std::vector<Imf::Header>& parts) {
    std::vector<std::string> views;
    if (const auto* listed = parts.front().findTypedAttribute<Imf::StringVectorAttribute>("multiView"))
        views = listed->value();
    if (views.size() < 2) {
        views.clear();
        for (const Imf::Header& h : parts)
            if (h.hasView() && std::find(views.begin(), views.end(), h.view()) == views.end()) views.push_back(h.view());
    }
    if (views.size() < 2) return;
    std::string named;
    for (const std::string& v : views) named += (named.empty() ? "" : ", ") + v;
    throw jpeg_proxy::FrameReadError("cannot decode frame " + still.path().string() + ": it holds " +
                                     std::to_string(views.size()) + " views of a stereo picture (" + named +
                                     "), and a clip is one view; write the view to import as a file of its own");
}

}  // namespace

still_header::Declared measure_exr(const still_header::Still& still) {
    const std::string magic = still.read(0, 8);
    if (magic.size() < 8) still.damaged("OpenEXR", "a header cut short");
    int version = 0;
    std::memcpy(&version, magic.data() + 4, 4);
    walk_exr_headers(still, version);
    std::vector<Imf::Header> parts;
    try {
        StillIn stream(still);
        stream.seekg(8);
        // Headers as the library reads them: one, or (a multi-part file) up to an empty one.
        for (;;) {
            Imf::Header h;
            h.readFrom(stream, version);
            if (h.readsNothing()) break;
            parts.push_back(std::move(h));
            if (!Imf::isMultiPart(version)) break;
        }
        if (parts.empty()) still.damaged("OpenEXR", "it holds no part");
        refuse_views(still, parts);
        still_header::Declared d;
        d.format = "OpenEXR";
        d.bytes_per_sample = 4;  // the picture is decoded as 32-bit float
        // Each reader keeps two line or tile buffers in flight for each thread of the pool.
        const std::int64_t buffers = std::max(1, 2 * Imf::globalThreadCount());
        std::int64_t offsets = 0, chunk = 0, uint_bytes = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Imf::Header& h = parts[i];
            const Imath::Box2i dw = h.dataWindow(), disp = h.displayWindow();
            const std::int64_t w = side_of(dw.min.x, dw.max.x), hh = side_of(dw.min.y, dw.max.y);
            if (i == 0) {
                d.data_width = w;
                d.data_height = hh;
                d.width = side_of(disp.min.x, disp.max.x);
                d.height = side_of(disp.min.y, disp.max.y);
                d.data_x = dw.min.x;
                d.data_y = dw.min.y;
                d.display_x = disp.min.x;
                d.display_y = disp.min.y;
                d.pixel_aspect = h.pixelAspectRatio();
                int n = 0;
                for (auto it = h.channels().begin(); it != h.channels().end(); ++it) ++n;
                d.samples = std::clamp(n, 1, 4);
                d.channels = d.samples;
                // Unsigned integer channels are read as codes beside the picture, then converted.
                int codes = 0;
                for (auto it = h.channels().begin(); it != h.channels().end(); ++it) codes += it.channel().type == Imf::UINT;
                uint_bytes = mul_sat(mul_sat(w, hh), 4 * std::int64_t{std::min(codes, 4)});
            } else {
                for (const std::int64_t side : {w, hh, side_of(disp.min.x, disp.max.x), side_of(disp.min.y, disp.max.y)})
                    if (side <= 0 || side > still_header::MAX_SIDE)
                        throw jpeg_proxy::FrameReadError(
                            "cannot decode frame " + still.path().string() + ": its OpenEXR part " + std::to_string(i + 1) +
                            " declares a window of " + std::to_string(w) + "x" + std::to_string(hh) +
                            " pixels, beyond the bound of " + std::to_string(still_header::MAX_SIDE) + " pixels on a side");
            }
            std::int64_t pixel = 0;
            for (auto it = h.channels().begin(); it != h.channels().end(); ++it)
                pixel = add_sat(pixel, it.channel().type == Imf::HALF ? 2 : 4);
            std::int64_t chunk_pixels = 0, chunks = 0;
            if (h.hasTileDescription()) {
                const Imf::TileDescription& t = h.tileDescription();
                chunk_pixels = mul_sat(t.xSize, t.ySize);
                // Every level of a mipmapped or ripmapped file adds at most as many again.
                chunks = mul_sat(2 * ((w + t.xSize - 1) / std::max<std::int64_t>(t.xSize, 1)),
                                 2 * ((hh + t.ySize - 1) / std::max<std::int64_t>(t.ySize, 1)));
            } else {
                const int lines = exr_lines_per_chunk(h.compression());
                chunk_pixels = mul_sat(w, lines);
                chunks = (hh + lines - 1) / lines;
            }
            offsets = add_sat(offsets, mul_sat(chunks, 8));
            // A chunk is held as read and as uncompressed.
            chunk = std::max(chunk, mul_sat(mul_sat(chunk_pixels, pixel), 2 * buffers));
        }
        d.work_bytes = add_sat(add_sat(offsets, chunk), uint_bytes);
        return d;
    } catch (const jpeg_proxy::FrameReadError&) {
        throw;
    } catch (const std::exception& e) {
        still.damaged("OpenEXR", e.what());
    }
}

namespace {

// The first error libtiff reports for the file, kept for the message; warnings are no news.
int keep_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* why = static_cast<std::string*>(user);
    if (why && why->empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        *why = text;
    }
    return 1;
}
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The picture turned upright as the file's orientation says its rows and columns lie.
cv::Mat upright(const cv::Mat& stored, std::uint16_t orientation) {
    cv::Mat out;
    switch (orientation) {
        case ORIENTATION_TOPRIGHT: cv::flip(stored, out, 1); return out;
        case ORIENTATION_BOTRIGHT: cv::flip(stored, out, -1); return out;
        case ORIENTATION_BOTLEFT: cv::flip(stored, out, 0); return out;
        case ORIENTATION_LEFTTOP: cv::transpose(stored, out); return out;
        case ORIENTATION_RIGHTTOP: cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE); return out;
        case ORIENTATION_RIGHTBOT:
            cv::transpose(stored, out);
            cv::flip(out, out, -1);
            return out;
        case ORIENTATION_LEFTBOT: cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE); return out;
        default: return stored;
    }
}

// libtiff over a still already open, reading at its own position by pread, held to the
// memory a decode may take: a field or buffer it would allocate beyond that is refused by
// libtiff itself. The first error libtiff reports is kept for the message.
class TiffFile {
public:
    explicit TiffFile(const still_header::Still& still) : still_(still) {
        TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(opts, keep_error, &why);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(std::min<std::int64_t>(
                                                      still_header::decode_room(), std::numeric_limits<tmsize_t>::max())));
        // "m": no memory mapping; the still is read through the descriptor alone.
        tif = TIFFClientOpenExt(still.path().c_str(), "rm", this, read_at, write_none, seek_to, close_none, size_of,
                                map_none, unmap_none, opts);
        TIFFOpenOptionsFree(opts);
    }
    ~TiffFile() {
        if (tif) TIFFClose(tif);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    TIFF* tif = nullptr;
    std::string why;

private:
    static TiffFile& self(thandle_t h) { return *static_cast<TiffFile*>(h); }
    static tmsize_t read_at(thandle_t h, void* buf, tmsize_t n) {
        TiffFile& f = self(h);
        tmsize_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(f.still_.fd(), static_cast<char*>(buf) + got, static_cast<std::size_t>(n - got),
                                      static_cast<off_t>(f.at_ + static_cast<std::uint64_t>(got)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += r;
        }
        f.at_ += static_cast<std::uint64_t>(got);
        return got;
    }
    static tmsize_t write_none(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek_to(thandle_t h, toff_t off, int whence) {
        TiffFile& f = self(h);
        const std::uint64_t base = whence == SEEK_CUR ? f.at_ : whence == SEEK_END ? f.still_.size() : 0;
        f.at_ = base + off;
        return f.at_;
    }
    static int close_none(thandle_t) { return 0; }
    static toff_t size_of(thandle_t h) { return self(h).still_.size(); }
    static int map_none(thandle_t, void**, toff_t*) { return 0; }
    static void unmap_none(thandle_t, void*, toff_t) {}

    const still_header::Still& still_;
    std::uint64_t at_ = 0;
};

// The message for a TIFF libtiff would not open, in the words the measure has always used
// for a directory without its size.
[[noreturn]] void tiff_unopened(const still_header::Still& still, const std::string& why) {
    // A directory of no entries, or one without either size tag.
    if (why.find("ImageLength") != std::string::npos || why.find("ImageWidth") != std::string::npos ||
        why.find("(0 elements") != std::string::npos)
        still.damaged("TIFF", "its first directory declares no size (" + why + ")");
    still.damaged("TIFF", why.empty() ? "libtiff does not open it" : why);
}

// The kind of a TIFF's samples in words: "16-bit float RGB", "4-bit min-is-white grey".
std::string tiff_kind(int bps, int format, int photometric, int inkset) {
    const char* number = format == SAMPLEFORMAT_IEEEFP ? "float"
                         : format == SAMPLEFORMAT_INT  ? "signed integer"
                         : format == SAMPLEFORMAT_UINT ? "unsigned integer"
                                                       : "untyped";
    std::string colour;
    switch (photometric) {
        case PHOTOMETRIC_RGB: colour = "RGB"; break;
        case PHOTOMETRIC_MINISBLACK: colour = "grey"; break;
        case PHOTOMETRIC_MINISWHITE: colour = "min-is-white grey"; break;
        case PHOTOMETRIC_SEPARATED: colour = inkset == INKSET_CMYK ? "CMYK" : "separated inks (not CMYK)"; break;
        case PHOTOMETRIC_PALETTE: colour = "palette"; break;
        case PHOTOMETRIC_YCBCR: colour = "YCbCr"; break;
        default: colour = "photometric kind " + std::to_string(photometric);
    }
    return std::to_string(bps) + "-bit " + number + " " + colour;
}

// What the values of the still's first directory take: libtiff reads every entry's value
// when it opens the file, a tag it does not know included, and keeps it. Each entry's
// value is counted where it lies (at most the file's size), so that entries pointing at
// one run of bytes count it once each, as libtiff reads it. None when the directory cannot
// be read: libtiff's own opening then says why.
struct TiffValues {
    std::uint64_t entries = 0;
    std::int64_t bytes = 0;
};
std::optional<TiffValues> tiff_values(const still_header::Still& still) {
    const std::string head = still.read(0, 16);
    if (head.size() < 8) return std::nullopt;
    const bool little = head[0] == 'I';
    auto num = [little](const std::string& b, std::size_t p, int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k)
            v = (v << 8) | static_cast<unsigned char>(b[p + static_cast<std::size_t>(little ? n - 1 - k : k)]);
        return v;
    };
    const bool big = num(head, 2, 2) == 43;
    if (big && head.size() < 16) return std::nullopt;
    const std::uint64_t at = big ? num(head, 8, 8) : num(head, 4, 4);
    const int count_size = big ? 8 : 2, entry_size = big ? 20 : 12;
    const std::string count = still.read(at, static_cast<std::size_t>(count_size));
    if (count.size() < static_cast<std::size_t>(count_size)) return std::nullopt;
    // No more entries than the file holds.
    const std::uint64_t room = (still.size() - at - count.size()) / static_cast<std::uint64_t>(entry_size);
    TiffValues v;
    v.entries = std::min(num(count, 0, count_size), room);
    // Read a window of entries at a time: a directory may declare as many as the file holds.
    constexpr std::uint64_t kWindow = 1 << 16;
    static constexpr int kTypeBytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    for (std::uint64_t first = 0; first < v.entries; first += kWindow) {
        const std::uint64_t in_window = std::min(kWindow, v.entries - first);
        const std::string entries =
            still.read(at + count.size() + first * entry_size, static_cast<std::size_t>(in_window * entry_size));
        if (entries.size() < in_window * entry_size) break;
        for (std::uint64_t i = 0; i < in_window; ++i) {
            const std::size_t e = static_cast<std::size_t>(i * entry_size);
            const std::uint64_t type = num(entries, e + 2, 2);
            const std::uint64_t n = num(entries, e + 4, big ? 8 : 4);
            const int size = type < 19 ? kTypeBytes[type] : 0;
            const std::uint64_t bytes =
                n > still.size() / std::max(size, 1) ? still.size() : n * static_cast<std::uint64_t>(size);
            v.bytes = add_sat(v.bytes, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, still.size())));
        }
    }
    return v;
}

}  // namespace

namespace {

// A still's bytes handed to libpng from its open file, as the decode asks for them, in
// blocks: the decode of a part stops reading at the part's last row.
struct PngFileSource {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t next = 0;  // the file offset the next block is read from
    std::vector<unsigned char> block = std::vector<unsigned char>(std::size_t{1} << 16);
    std::size_t filled = 0, used = 0;
};

struct PngRefusal {
    char why[200] = {0};
};

void png_from_file(png_structp png, png_bytep out, png_size_t n) {
    auto* source = static_cast<PngFileSource*>(png_get_io_ptr(png));
    while (n > 0) {
        if (source->used == source->filled) {
            if (source->next >= source->size) png_error(png, "the file ends inside its picture");
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(source->block.size(), source->size - source->next));
            ssize_t r;
            do r = ::pread(source->fd, source->block.data(), want, static_cast<off_t>(source->next));
            while (r < 0 && errno == EINTR);
            if (r <= 0) png_error(png, r < 0 ? std::strerror(errno) : "the file ends inside its picture");
            source->next += static_cast<std::uint64_t>(r);
            source->filled = static_cast<std::size_t>(r);
            source->used = 0;
        }
        const std::size_t take = std::min<std::size_t>(n, source->filled - source->used);
        std::memcpy(out, source->block.data() + source->used, take);
        source->used += take;
        out += take;
        n -= take;
    }
}

void png_refused(png_structp png, png_const_charp message) {
    auto* refusal = static_cast<PngRefusal*>(png_get_error_ptr(png));
    std::snprintf(refusal->why, sizeof refusal->why, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Decodes the rows of the still from its first down to the part's last into `row` (one
// whole row), keeping the part's columns of those within it in `out` (allocated to the
// part). libpng leaves by a long jump on a failure: nothing here owns what a jump would
// skip. False with libpng's words in `refusal` when it does not decode.
bool png_rows(PngFileSource& source, const cv::Rect& part, int channels, unsigned char* row, cv::Mat& out,
              PngRefusal& refusal) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &refusal, png_refused, png_warned);
    if (!png) {
        std::snprintf(refusal.why, sizeof refusal.why, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(refusal.why, sizeof refusal.why, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, png_from_file);
    png_read_info(png, info);
    if (channels >= 3) png_set_bgr(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(png_get_image_width(png, info)) * channels)
        png_error(png, "its rows are not of the size its header declares");
    const std::size_t offset = static_cast<std::size_t>(part.x) * channels;
    const std::size_t bytes = static_cast<std::size_t>(part.width) * channels;
    for (int y = 0; y < part.y + part.height; ++y) {
        png_read_row(png, row, nullptr);
        if (y >= part.y) std::memcpy(out.ptr(y - part.y), row + offset, bytes);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

std::optional<cv::Mat> read_png_part(const still_header::Still& still, const cv::Rect& part) {
    // The signature, then IHDR: width, height, bit depth, colour type, compression, filter,
    // interlace.
    const std::string head = still.read(0, 33);
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (head.size() < 33 || head.compare(0, 8, signature, 8) != 0 || head.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    const int width = static_cast<int>(std::min<std::uint32_t>(big_endian(head, 16), 1u << 30));
    const int height = static_cast<int>(std::min<std::uint32_t>(big_endian(head, 20), 1u << 30));
    const int depth = static_cast<unsigned char>(head[24]), kind = static_cast<unsigned char>(head[25]);
    const int interlace = static_cast<unsigned char>(head[28]);
    if (depth != 8 || interlace != 0 || (kind != 0 && kind != 2 && kind != 6)) return std::nullopt;
    if (part.empty() || part.x < 0 || part.y < 0 || part.x + part.width > width || part.y + part.height > height)
        return std::nullopt;
    // A palette or a transparency chunk before the picture's data changes what the image
    // library makes of the samples.
    for (std::uint64_t at = 33; at + 8 <= still.size();) {
        const std::string chunk = still.read(at, 8);
        if (chunk.size() < 8) return std::nullopt;
        const std::string type = chunk.substr(4, 4);
        if (type == "IDAT") break;
        if (type == "PLTE" || type == "tRNS" || type == "IEND") return std::nullopt;
        at += 12 + static_cast<std::uint64_t>(big_endian(chunk, 0));
    }
    const int channels = kind == 0 ? 1 : kind == 2 ? 3 : 4;
    cv::Mat out(part.height, part.width, CV_8UC(channels));
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * channels);
    PngFileSource source{.fd = still.fd(), .size = still.size()};
    PngRefusal refusal;
    if (!png_rows(source, part, channels, row.data(), out, refusal)) refuse(still.path(), refusal.why);
    return out;
}

namespace {

std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The Paeth predictor of a sample from the one to its left (a), above (b) and above left (c).
inline int paeth_of(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    // Written as selects rather than branches: on a noisy picture each branch is a coin toss.
    const int nearer = pb <= pc ? b : c;
    const int nearer_distance = pb <= pc ? pb : pc;
    return pa <= nearer_distance ? a : nearer;
}

// Undoes the filter of one row of `bpp` bytes a pixel in place; `above` is the row above
// as already undone, or null for the first row (which reads zeros above it).
template <int Bpp>
bool unfilter_row(int filter, unsigned char* row, const unsigned char* above, std::size_t length) {
    switch (filter) {
        case 0: return true;
        case 1:
            for (std::size_t i = Bpp; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - Bpp]);
            return true;
        case 2:
            if (above)
                for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
            return true;
        case 3:
            if (above) {
                for (std::size_t i = 0; i < Bpp && i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + (above[i] >> 1));
                for (std::size_t i = Bpp; i < length; ++i)
                    row[i] = static_cast<unsigned char>(row[i] + ((row[i - Bpp] + above[i]) >> 1));
            } else {
                for (std::size_t i = Bpp; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + (row[i - Bpp] >> 1));
            }
            return true;
        case 4:
            if (!above) {
                // Nothing above: the predictor is the sample to the left, as Sub's.
                for (std::size_t i = Bpp; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - Bpp]);
                return true;
            }
            for (std::size_t i = 0; i < Bpp && i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
            // Each channel of a pixel is its own chain, carried in registers from pixel to pixel.
            for (std::size_t i = Bpp; i + Bpp <= length; i += Bpp)
                for (int k = 0; k < Bpp; ++k)
                    row[i + k] = static_cast<unsigned char>(
                        row[i + k] + paeth_of(row[i + k - Bpp], above[i + k], above[i + k - Bpp]));
            return true;
        default: return false;
    }
}

}  // namespace

std::optional<cv::Mat> decode_plain_png(std::string_view bytes, int flags) {
    // The flags whose decode of such a still is its samples as they stand.
    constexpr int kPlainFlags = cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION;
    if (flags != cv::IMREAD_UNCHANGED && (flags < 0 || (flags & ~kPlainFlags) != 0)) return std::nullopt;
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 33 || bytes.compare(0, 8, std::string_view(signature, 8)) != 0 ||
        big_endian_at(bytes, 8) != 13 || bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    const std::uint32_t width = big_endian_at(bytes, 16), height = big_endian_at(bytes, 20);
    const int depth = static_cast<unsigned char>(bytes[24]), kind = static_cast<unsigned char>(bytes[25]);
    if (depth != 8 || (kind != 0 && kind != 2) || bytes[26] != 0 || bytes[27] != 0 || bytes[28] != 0) return std::nullopt;
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24)) return std::nullopt;
    const bool colour_wanted = flags == cv::IMREAD_UNCHANGED ? kind == 2
                               : (flags & cv::IMREAD_COLOR) != 0 ? true
                               : (flags & cv::IMREAD_ANYCOLOR) != 0 ? kind == 2
                                                                    : false;
    // RGB turned to grey goes through the library's own weights.
    if (kind == 2 && !colour_wanted) return std::nullopt;
    const std::size_t bpp = kind == 2 ? 3 : 1;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * bpp;
    const std::size_t stride = row_bytes + 1;
    if (stride > (std::size_t{1} << 40) / height) return std::nullopt;

    // Every chunk to the end: a critical chunk other than the picture's, a palette, a
    // transparency or Exif chunk, a checksum that does not match or a file that ends
    // early leaves the still to the library.
    std::string_view data;
    std::string joined;
    bool idat_seen = false, idat_ended = false, end_seen = false;
    for (std::size_t at = 8; !end_seen;) {
        if (at + 12 > bytes.size()) return std::nullopt;
        const std::uint32_t length = big_endian_at(bytes, at);
        if (length > 0x7fffffffu || length > bytes.size() - at - 12) return std::nullopt;
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view body = bytes.substr(at + 8, length);
        const bool critical = (static_cast<unsigned char>(type[0]) & 0x20) == 0;
        if (type == "IDAT") {
            if (idat_ended) return std::nullopt;
            if (!idat_seen) data = body;
            else {
                if (joined.empty()) joined.assign(data);
                joined.append(body);
            }
            idat_seen = true;
        } else {
            if (idat_seen) idat_ended = true;
            if (type == "IEND") end_seen = true;
            else if ((critical && type != "IHDR") || type == "tRNS" || type == "eXIf") return std::nullopt;
            else if (type == "IHDR" && at != 8) return std::nullopt;
        }
        if (critical && libdeflate_crc32(0, bytes.data() + at + 4, length + 4) != big_endian_at(bytes, at + 8 + length))
            return std::nullopt;
        at += 12 + length;
    }
    if (!idat_seen) return std::nullopt;
    if (!joined.empty()) data = joined;

    const int rows = static_cast<int>(height), cols = static_cast<int>(width);
    const int channels = kind == 2 || colour_wanted ? 3 : 1;
    const std::size_t out_row_bytes = static_cast<std::size_t>(cols) * channels;
    // Where the picture's rows are no longer than the inflated ones (every reading but grey
    // made colour), the samples are inflated into the picture's own memory, a few rows
    // longer to hold the filter bytes, and each row is moved up into place and unfiltered
    // there: no second buffer of the whole picture is zeroed, faulted in and copied out.
    const bool in_place = !(kind == 0 && colour_wanted);
    const std::size_t inflated = stride * height;
    cv::Mat room;
    std::vector<unsigned char> apart;
    unsigned char* raw = nullptr;
    if (in_place) {
        room.create(static_cast<int>((inflated + out_row_bytes - 1) / out_row_bytes), cols, CV_8UC(channels));
        raw = room.data;
    } else {
        apart.resize(inflated);
        raw = apart.data();
    }
    {
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        if (!inflater) return std::nullopt;
        const libdeflate_result r = libdeflate_zlib_decompress(inflater, data.data(), data.size(), raw, inflated, nullptr);
        libdeflate_free_decompressor(inflater);
        if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
    }
    // The joined data is let go once it is inflated.
    std::string().swap(joined);
    if (in_place) {
        for (int y = 0; y < rows; ++y) {
            const unsigned char* from = raw + static_cast<std::size_t>(y) * stride;
            const int filter = from[0];
            // Never past its own inflated bytes: rows before it are shorter by a filter byte each.
            unsigned char* row = raw + static_cast<std::size_t>(y) * row_bytes;
            std::memmove(row, from + 1, row_bytes);
            const unsigned char* above = y > 0 ? row - row_bytes : nullptr;
            const bool ok = bpp == 3 ? unfilter_row<3>(filter, row, above, row_bytes) : unfilter_row<1>(filter, row, above, row_bytes);
            if (!ok) return std::nullopt;
        }
        // Shrunk to the picture's rows, not cut from the room as a part of it: the image
        // library's filters read past the edges of a part into what lies around it (here
        // the rows of inflated bytes left over), where a whole picture's edges are its own.
        room.resize(static_cast<std::size_t>(rows));
        cv::Mat& out = room;
        if (kind == 2)
            for (int y = 0; y < rows; ++y) {
                unsigned char* o = out.ptr(y);
                for (int x = 0; x < cols; ++x, o += 3) std::swap(o[0], o[2]);
            }
        return out;
    }
    cv::Mat out(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        unsigned char* row = raw + static_cast<std::size_t>(y) * stride + 1;
        const unsigned char* above = y > 0 ? row - stride : nullptr;
        if (!unfilter_row<1>(row[-1], row, above, row_bytes)) return std::nullopt;
        unsigned char* o = out.ptr(y);
        for (int x = 0; x < cols; ++x, o += 3) o[0] = o[1] = o[2] = row[x];
    }
    return out;
}

std::optional<cv::Mat> read_tiff(const fs::path& path) {
    const still_header::Still still(path);
    return read_tiff(still);
}

std::string tiff_sample_kind(const still_header::Still& still) {
    TiffFile file(still);
    if (!file.tif) return "";
    std::uint16_t bps = 1, format = SAMPLEFORMAT_UINT, photometric = 0, inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(file.tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(file.tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(file.tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(file.tif, TIFFTAG_INKSET, &inkset);
    return tiff_kind(bps, format, photometric, inkset);
}

std::optional<std::string> tiff_icc_profile(const still_header::Still& still) {
    TiffFile file(still);
    if (!file.tif) return std::nullopt;
    std::uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(file.tif, TIFFTAG_ICCPROFILE, &count, &data) != 1 || count == 0 || !data) return std::nullopt;
    return std::string(static_cast<const char*>(data), count);
}

still_header::Declared measure_tiff(const still_header::Still& still) {
    // The directory's values are measured before libtiff reads them all.
    const std::optional<TiffValues> values = tiff_values(still);
    if (values && values->bytes > still.metadata_bound())
        still.too_much_metadata("TIFF", "directory's " + std::to_string(values->entries) + " entries point at",
                                values->bytes);
    TiffFile file(still);
    if (!file.tif) tiff_unopened(still, file.why);
    TIFF* tif = file.tif;
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        still.damaged("TIFF", "its first directory declares no size");
    std::uint16_t bps = 1, spp = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    still_header::Declared d;
    d.format = "TIFF";
    d.width = d.data_width = width;
    d.height = d.data_height = height;
    d.samples = std::max<int>(1, spp);
    d.channels = std::min(d.samples, 4);
    // 64-bit floats are read as they stand, then given as 32-bit floats, as are 16-bit ones.
    d.bytes_per_sample = bps > 32 ? 8 : bps > 16 || (bps == 16 && format == SAMPLEFORMAT_IEEEFP) ? 4 : bps > 8 ? 2 : 1;
    // The decoder's block: a tile or a strip as libtiff sizes it, or (the image library's
    // reader of the other kinds) the same block as 8-bit or 16-bit RGBA.
    std::uint64_t block = 0, rgba = 0;
    const std::uint64_t rgba_pixel = 4 * static_cast<std::uint64_t>(d.bytes_per_sample);
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0) still.damaged("TIFF", "its tiles have no size");
        block = TIFFTileSize64(tif);
        rgba = std::uint64_t{tw} * th * rgba_pixel;
    } else {
        std::uint32_t rps = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        rps = std::clamp<std::uint32_t>(rps, 1, std::max<std::uint32_t>(height, 1));
        block = TIFFStripSize64(tif);
        rgba = std::uint64_t{width} * rps * rgba_pixel;
    }
    if (block == 0) still.damaged("TIFF", file.why.empty() ? "its blocks have no size" : file.why);
    d.work_bytes = add_sat(static_cast<std::int64_t>(std::min<std::uint64_t>(block, kInt64Max)),
                           static_cast<std::int64_t>(std::min<std::uint64_t>(rgba, kInt64Max)));
    // libtiff holds each value as read and as it keeps it (offsets widened to 64 bits).
    if (values) d.work_bytes = add_sat(d.work_bytes, add_sat(values->bytes, values->bytes));
    return d;
}

std::optional<cv::Mat> read_tiff(const still_header::Still& still) {
    const fs::path& path = still.path();
    TiffFile file(still);
    std::string& why = file.why;
    if (!file.tif) refuse(path, why);
    TIFF* tif = file.tif;

    std::uint32_t width = 0, height = 0;
    std::uint16_t bps = 1, spp = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        refuse(path, why.empty() ? "its header lacks the picture's size or colour kind" : why);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    std::uint16_t extras = 0;
    std::uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extras, &extra_kinds);
    const bool unassociated = extras > 0 && extra_kinds && extra_kinds[0] == EXTRASAMPLE_UNASSALPHA;

    std::uint16_t inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    const bool white = photometric == PHOTOMETRIC_MINISWHITE;
    const bool cmyk = photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK;
    const int colours = photometric == PHOTOMETRIC_RGB ? 3
                        : photometric == PHOTOMETRIC_MINISBLACK || white ? 1
                        : cmyk ? 4
                               : 0;
    // What the image library reads right is left to it: palettes, bilevel, YCbCr, CIE L*a*b*
    // and the other colour kinds, and 8-bit CMYK (through libtiff's own RGBA reader).
    if (colours == 0 || bps == 1 || (cmyk && bps == 8 && format == SAMPLEFORMAT_UINT)) return std::nullopt;
    const std::string kind = tiff_kind(bps, format, photometric, inkset);
    auto not_taken = [&] { refuse(path, "its samples are " + kind + ", which this reader does not take"); };
    if (spp < colours || spp > 16) refuse(path, "its " + kind + " pixels hold " + std::to_string(spp) + " samples");
    if (width == 0 || height == 0 || width > 1u << 20 || height > 1u << 20) refuse(path, "its size is out of range");
    // Grey of 2 or 4 bits a sample, packed, by libtiff's own RGBA reader (grey either way up).
    if (colours == 1 && spp == 1 && (bps == 2 || bps == 4) && format == SAMPLEFORMAT_UINT) {
        const int w = static_cast<int>(width), h = static_cast<int>(height);
        std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), orientation, 0))
            refuse(path, why.empty() ? "its " + kind + " samples do not decode" : why);
        cv::Mat grey(h, w, CV_8UC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                grey.at<uchar>(y, x) = static_cast<uchar>(TIFFGetR(raster[static_cast<std::size_t>(y) * w + x]));
        return upright(grey, orientation);
    }
    // Samples of 8, 16 or 32 bits, or floats of 16, 32 or 64 bits, are read here sample by
    // sample at their own depth; 32-bit integers and floats of 16 and 64 bits are given as
    // 32-bit float, integers as fractions of their full scale.
    int depth = -1;
    if (format == SAMPLEFORMAT_UINT && bps == 8) depth = CV_8U;
    if (format == SAMPLEFORMAT_UINT && bps == 16) depth = CV_16U;
    if (format == SAMPLEFORMAT_UINT && bps == 32) depth = CV_32S;  // its bits, read as unsigned below
    if (format == SAMPLEFORMAT_IEEEFP && bps == 16) depth = CV_16F;
    if (format == SAMPLEFORMAT_IEEEFP && bps == 32) depth = CV_32F;
    if (format == SAMPLEFORMAT_IEEEFP && bps == 64) depth = CV_64F;
    // Other kinds (signed integers, CMYK of other depths) are the image library's to read:
    // one it does not read either is refused naming its kind (still_reader). Min-is-white is
    // turned over by its full scale, which a float has none of.
    if (depth < 0 || (cmyk && depth != CV_16U)) return std::nullopt;
    if (white && format != SAMPLEFORMAT_UINT) not_taken();

    const int w = static_cast<int>(width), h = static_cast<int>(height), n = spp;
    const std::size_t bytes = static_cast<std::size_t>(bps / 8);  // 1, 2, 4 or 8
    const bool separate = planar == PLANARCONFIG_SEPARATE && n > 1;
    cv::Mat all;
    try {
        all.create(h, w, CV_MAKETYPE(depth, n));
    } catch (const cv::Exception& e) {
        refuse(path, e.what());
    }
    const std::size_t pixel = bytes * static_cast<std::size_t>(n);
    // Copies `rows` x `cols` of a decoded block (its rows `stride` bytes apart; one sample
    // per pixel when the planes are separate) to (x, y) of the picture, in plane `s`.
    auto place = [&](const std::vector<unsigned char>& block, std::size_t stride, int x, int y, int cols, int rows,
                     int s) {
        for (int r = 0; r < rows; ++r) {
            const unsigned char* src = block.data() + static_cast<std::size_t>(r) * stride;
            unsigned char* dst = all.ptr<unsigned char>(y + r) + static_cast<std::size_t>(x) * pixel;
            if (!separate) {
                std::memcpy(dst, src, static_cast<std::size_t>(cols) * pixel);
                continue;
            }
            dst += static_cast<std::size_t>(s) * bytes;
            for (int c = 0; c < cols; ++c) std::memcpy(dst + static_cast<std::size_t>(c) * pixel, src + c * bytes, bytes);
        }
    };
    const int planes = separate ? n : 1;
    const std::size_t per_pixel = separate ? bytes : pixel;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0) refuse(path, "its tiles have no size");
        std::vector<unsigned char> block(static_cast<std::size_t>(TIFFTileSize(tif)));
        const std::size_t stride = static_cast<std::size_t>(tw) * per_pixel;
        if (block.size() < stride * th) refuse(path, "its tiles are smaller than they say");
        for (int s = 0; s < planes; ++s)
            for (std::uint32_t y = 0; y < height; y += th)
                for (std::uint32_t x = 0; x < width; x += tw) {
                    if (TIFFReadTile(tif, block.data(), x, y, 0, static_cast<std::uint16_t>(s)) < 0)
                        refuse(path, why.empty() ? "a tile does not decode" : why);
                    place(block, stride, static_cast<int>(x), static_cast<int>(y),
                          static_cast<int>(std::min(tw, width - x)), static_cast<int>(std::min(th, height - y)), s);
                }
    } else {
        std::uint32_t rps = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        rps = std::clamp<std::uint32_t>(rps, 1, height);
        const std::size_t stride = static_cast<std::size_t>(w) * per_pixel;
        std::vector<unsigned char> block(stride * rps);
        const std::uint32_t strips = (height + rps - 1) / rps;
        for (int s = 0; s < planes; ++s)
            for (std::uint32_t k = 0; k < strips; ++k) {
                const int rows = static_cast<int>(std::min(rps, height - k * rps));
                const auto strip = static_cast<std::uint32_t>(s) * strips + k;
                if (TIFFReadEncodedStrip(tif, strip, block.data(), static_cast<tmsize_t>(stride * rows)) < 0)
                    refuse(path, why.empty() ? "a strip does not decode" : why);
                place(block, stride, 0, static_cast<int>(k * rps), w, rows, s);
            }
    }

    // Samples at the depth they are given back at: 32-bit integers, display codes like
    // their 8- and 16-bit twins, as 16-bit codes of the same fraction of full scale (a
    // master holds no finer steps); floats of other widths as 32-bit float.
    if (depth == CV_32S) {
        cv::Mat codes(h, w, CV_16UC(n));
        for (int y = 0; y < h; ++y) {
            const std::uint32_t* src = all.ptr<std::uint32_t>(y);
            std::uint16_t* dst = codes.ptr<std::uint16_t>(y);
            for (std::size_t i = 0; i < static_cast<std::size_t>(w) * n; ++i)
                dst[i] = static_cast<std::uint16_t>((std::uint64_t{src[i]} + 32768u) / 65537u);
        }
        all = codes;
    } else if (depth == CV_16F || depth == CV_64F) {
        cv::Mat f;
        all.convertTo(f, CV_32F);
        all = f;
    }
    const int given = all.depth();
    // Min-is-white grey turned over by its full scale, so that black is 0 as everywhere else.
    if (white) {
        const double full = given == CV_8U ? 255.0 : given == CV_16U ? 65535.0 : 1.0;
        std::vector<cv::Mat> planes;
        cv::split(all, planes);
        planes[0].convertTo(planes[0], -1, -1.0, full);
        cv::merge(planes, all);
    }
    // CMYK inks as the red, green and blue they leave, as libtiff's own reader takes them.
    if (cmyk) {
        cv::Mat rgb(h, w, CV_MAKETYPE(given, n - 1));
        for (int y = 0; y < h; ++y) {
            const std::uint16_t* src = all.ptr<std::uint16_t>(y);
            std::uint16_t* dst = rgb.ptr<std::uint16_t>(y);
            for (int x = 0; x < w; ++x, src += n, dst += n - 1) {
                const std::uint32_t k = 65535u - src[3];
                for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint16_t>(k * (65535u - src[c]) / 65535u);
                for (int c = 4; c < n; ++c) dst[c - 1] = src[c];
            }
        }
        all = rgb;
    }
    const int m = all.channels(), shown = colours == 1 ? 1 : 3;

    // The image library's channel order: blue, green, red, then alpha (the first extra
    // sample); grey, then alpha.
    std::vector<int> from = shown == 3 ? std::vector<int>{2, 1, 0} : std::vector<int>{0};
    if (m > shown) from.push_back(shown);
    if (from.size() == static_cast<std::size_t>(m) && shown == 1) return upright(all, orientation);
    cv::Mat out(h, w, CV_MAKETYPE(given, static_cast<int>(from.size())));
    std::vector<int> pairs;
    for (std::size_t c = 0; c < from.size(); ++c) {
        pairs.push_back(from[c]);
        pairs.push_back(static_cast<int>(c));
    }
    cv::mixChannels(&all, 1, &out, 1, pairs.data(), from.size());
    // Colour with unassociated alpha comes premultiplied at every depth, as libtiff's own
    // RGBA reader (and so the image library) has always given it at 8 bits, rounded as it
    // rounds: one picture gives one master whatever its depth.
    if (shown == 3 && out.channels() == 4 && unassociated) {
        if (given == CV_8U)
            out.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<uchar>((p[c] * p[3] + 127) / 255);
            });
        else if (given == CV_16U)
            out.forEach<cv::Vec4w>([](cv::Vec4w& p, const int*) {
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<std::uint16_t>((std::uint32_t{p[c]} * p[3] + 32767u) / 65535u);
            });
        else
            out.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) {
                for (int c = 0; c < 3; ++c) p[c] *= p[3];
            });
    }
    return upright(out, orientation);
}

namespace {

// An OpenEXR output held in memory; the library seeks back to fill in the chunk offsets.
class MemoryOut : public Imf::OStream {
public:
    MemoryOut() : Imf::OStream("memory") {}
    void write(const char c[], int n) override {
        const std::size_t end = at_ + static_cast<std::size_t>(n);
        if (end > bytes.size()) bytes.resize(end);
        std::memcpy(bytes.data() + at_, c, static_cast<std::size_t>(n));
        at_ = end;
    }
    std::uint64_t tellp() override { return at_; }
    void seekp(std::uint64_t pos) override { at_ = static_cast<std::size_t>(pos); }
    std::string bytes;

private:
    std::size_t at_ = 0;
};

}  // namespace

ExrColour exr_colour(const fs::path& path) {
    ExrColour out;
    try {
        const still_header::Still still(path);
        const std::optional<still_header::Declared> d = still_header::measure(still);
        if (!d || d->format != "OpenEXR") return out;
        StillIn stream(still);
        Imf::MultiPartInputFile file(stream);
        const Imf::Header& h = file.header(0);
        if (Imf::hasChromaticities(h)) {
            const Imf::Chromaticities& c = Imf::chromaticities(h);
            out.chromaticities = std::array<float, 8>{c.red.x, c.red.y, c.green.x, c.green.y,
                                                      c.blue.x, c.blue.y, c.white.x, c.white.y};
        }
        if (Imf::hasAdoptedNeutral(h)) {
            const Imath::V2f& n = Imf::adoptedNeutral(h);
            out.adopted_neutral = std::array<float, 2>{n.x, n.y};
        }
        if (Imf::hasWhiteLuminance(h)) out.white_luminance = Imf::whiteLuminance(h);
        if (const auto* flag = h.findTypedAttribute<Imf::IntAttribute>(ACES_CONTAINER_FLAG))
            out.aces_container_flag = flag->value();
    } catch (const std::exception&) {
        return ExrColour{};
    }
    return out;
}

std::optional<std::string> encode_exr(const cv::Mat& image, bool half, int compression, float pixel_aspect) {
    return encode_exr(image, half, compression, ExrHeaderFields{.pixel_aspect = pixel_aspect});
}

std::optional<std::string> encode_exr(const cv::Mat& image, bool half, int compression, const ExrHeaderFields& fields) {
    const int channels = image.channels();
    const bool given_half = half && image.depth() == CV_16F;
    if (image.empty() || (image.depth() != CV_32F && !given_half) || (channels != 1 && channels != 3 && channels != 4) ||
        compression < 0 ||
        compression >= Imf::NUM_COMPRESSION_METHODS)
        return std::nullopt;
    const Imf::PixelType type = half ? Imf::HALF : Imf::FLOAT;
    try {
        Imf::Header header(image.cols, image.rows);
        int x0 = 0, y0 = 0;
        if (const auto& at = fields.placement) {
            x0 = at->data_x;
            y0 = at->data_y;
            header.dataWindow() = Imath::Box2i({x0, y0}, {x0 + image.cols - 1, y0 + image.rows - 1});
            header.displayWindow() =
                Imath::Box2i({at->display_x_min, at->display_y_min}, {at->display_x_max, at->display_y_max});
        }
        header.compression() = static_cast<Imf::Compression>(compression);
        header.pixelAspectRatio() = fields.pixel_aspect;
        const ExrColour& said = fields.colour;
        if (const auto& c = said.chromaticities)
            Imf::addChromaticities(header, Imf::Chromaticities({(*c)[0], (*c)[1]}, {(*c)[2], (*c)[3]},
                                                               {(*c)[4], (*c)[5]}, {(*c)[6], (*c)[7]}));
        if (const auto& n = said.adopted_neutral) Imf::addAdoptedNeutral(header, Imath::V2f((*n)[0], (*n)[1]));
        if (said.white_luminance) Imf::addWhiteLuminance(header, *said.white_luminance);
        if (said.aces_container_flag)
            header.insert(ACES_CONTAINER_FLAG, Imf::IntAttribute(*said.aces_container_flag));
        const bool colour = channels == 3 || channels == 4;
        for (const char* name : colour ? std::vector<const char*>{"R", "G", "B"} : std::vector<const char*>{"Y"})
            header.channels().insert(name, Imf::Channel(type));
        if (channels % 2 == 0) header.channels().insert("A", Imf::Channel(type));
        // Half values are rounded by the image library's own conversion, as its writer does
        // (a caller that gives half values has rounded them so).
        cv::Mat values = image;
        if (half && !given_half) cv::convertFp16(image, values);
        const std::size_t size = half ? 2 : 4;
        const std::size_t xs = size * static_cast<std::size_t>(channels);
        // The slices are addressed by the data window's own coordinates.
        char* base = reinterpret_cast<char*>(values.data) - static_cast<std::ptrdiff_t>(x0) * static_cast<std::ptrdiff_t>(xs) -
                     static_cast<std::ptrdiff_t>(y0) * static_cast<std::ptrdiff_t>(values.step[0]);
        Imf::FrameBuffer frame;
        if (colour) {
            frame.insert("B", Imf::Slice(type, base, xs, values.step[0]));
            frame.insert("G", Imf::Slice(type, base + size, xs, values.step[0]));
            frame.insert("R", Imf::Slice(type, base + 2 * size, xs, values.step[0]));
        } else {
            frame.insert("Y", Imf::Slice(type, base, size, values.step[0]));
        }
        if (channels % 2 == 0) frame.insert("A", Imf::Slice(type, base + xs - size, xs, values.step[0]));
        MemoryOut out;
        {
            Imf::OutputFile file(out, header);
            file.setFrameBuffer(frame);
            file.writePixels(image.rows);
        }
        return std::move(out.bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void use_exr_threads(int threads) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (threads > Imf::globalThreadCount()) Imf::setGlobalThreadCount(threads);
}

}  // namespace tsy::plate_codecs
