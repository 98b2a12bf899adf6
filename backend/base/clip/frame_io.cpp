#include "backend/base/clip/frame_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/small_file.h"

namespace fs = std::filesystem;

namespace tsy::frame_io {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature (8), chunk length (4), chunk type (4), width (4), height (4), bit depth (1).
constexpr std::size_t kHeaderBytes = 25;
constexpr int kMarkerBitDepth = 8;

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.frame_io");
    return logger;
}

// Removes the marker `name` of `folder` through the folder as a job holds it (through a pin
// that covers it), so that a folder swapped for a link never loses another folder's marker.
// A missing marker, or folder, is no error.
void remove_quietly(const fs::path& folder, std::string_view name) {
    const fs::path path = folder / std::string(name);
    held_folder::HeldFolder held;
    try {
        held = held_folder::HeldFolder::open(folder);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return;
        throw fs::filesystem_error("cannot remove marker", path, e.code());
    }
    if (::unlinkat(held.fd(), std::string(name).c_str(), 0) == 0 || errno == ENOENT) return;
    throw fs::filesystem_error("cannot remove marker", path, std::error_code(errno, std::generic_category()));
}

}  // namespace

namespace {

// The first bytes of an image file, read without blocking: a FIFO or a device in place of
// a frame is refused at once (ValueError naming it).
std::size_t read_head(const fs::path& path, std::array<unsigned char, kHeaderBytes>& head) {
    const std::string bytes = small_file::read_file_head(path, head.size(), /*follow_link=*/true, "frame");
    std::copy(bytes.begin(), bytes.end(), head.begin());
    return bytes.size();
}

}  // namespace

int png_file_bit_depth(const fs::path& path) {
    std::array<unsigned char, kHeaderBytes> head{};
    const std::size_t got = read_head(path, head);
    if (got < head.size()) throw ValueError("not a PNG file (too short): " + path.string());
    for (std::size_t i = 0; i < kPngSignature.size(); ++i) {
        if (head[i] != kPngSignature[i]) throw ValueError("not a PNG file (bad signature): " + path.string());
    }
    if (head[12] != 'I' || head[13] != 'H' || head[14] != 'D' || head[15] != 'R')
        throw ValueError("not a PNG file (no IHDR chunk first): " + path.string());
    return static_cast<int>(head[24]);
}

std::optional<std::pair<int, int>> probe_image_size(const std::string& path) {
    std::array<unsigned char, kHeaderBytes> head{};
    std::size_t got = 0;
    try {
        got = read_head(path, head);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (got < head.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPngSignature.size(); ++i)
        if (head[i] != kPngSignature[i]) return std::nullopt;
    if (head[12] != 'I' || head[13] != 'H' || head[14] != 'D' || head[15] != 'R') return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) |
               (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]};
    };
    const std::uint32_t width = be32(16), height = be32(20);
    // The format allows 1 .. 2^31 - 1; anything else is a broken header for the decoder to judge.
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(height), static_cast<int>(width)};
}

bool png8_contract_marker_valid(const fs::path& folder, std::int64_t png_count) {
    std::optional<Json> doc;
    try {
        doc = json_state::read(folder / std::string(PNG8_CONTRACT_MARKER));
    } catch (const UnreadableJSON&) {
        return false;
    }
    if (!doc || !doc->is_object()) return false;
    auto depth = doc->find("bit_depth");
    auto count = doc->find("png_count");
    if (depth == doc->end() || count == doc->end()) return false;
    if (!depth->is_number_integer() || !count->is_number_integer()) return false;
    return depth->get<std::int64_t>() == kMarkerBitDepth && count->get<std::int64_t>() == png_count;
}

void write_png8_contract_marker(const fs::path& folder, std::int64_t png_count) {
    Json doc = Json::object();
    doc["bit_depth"] = kMarkerBitDepth;
    doc["png_count"] = png_count;
    json_state::write(folder / std::string(PNG8_CONTRACT_MARKER), doc);
}

void clear_png8_contract_marker(const fs::path& folder) {
    remove_quietly(folder, PNG8_CONTRACT_MARKER);
}

bool has_done_marker(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / std::string(DONE_MARKER), ec);
}

void write_done_marker(const fs::path& folder) {
    if (!fs::is_directory(folder))
        throw fs::filesystem_error("cannot mark a missing folder done", folder,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    atomic_io::write_bytes(folder / std::string(DONE_MARKER), "");
}

namespace {

// Whether anything stands at `path`: in the folder a job holds when a pin covers it (the
// name not followed), whatever the folder's path leads to meanwhile; by the path otherwise.
bool stands(const std::string& path) {
    const fs::path file(path);
    std::optional<held_folder::HeldFolder> held;
    try {
        held = held_folder::pinned_folder(file.parent_path());
    } catch (const fs::filesystem_error& e) {
        // No folder below the pin where the frame would be (its folder removed, a file in
        // its place): no frame, the ordinary answer for a missing one.
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return false;
        throw;
    }
    if (held) {
        struct stat st {};
        return ::fstatat(held->fd(), file.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec)) && !ec;
}

}  // namespace

namespace {

// The still at `path` as `decode` gives it from the one still reader. A missing frame is
// an ordinary answer here (none); a still refused or undecodable is told in a warning
// naming it.
template <typename Decode>
std::optional<cv::Mat> decoded(const std::string& path, const Decode& decode) {
    if (path.empty() || !stands(path)) return std::nullopt;
    try {
        return decode();
    } catch (const clip_guard::OutsideProject&) {
        // Not a frame that is missing or damaged: a refusal the job reports, naming it.
        throw;
    } catch (const jpeg_proxy::FrameReadError& e) {
        if (std::string_view(e.what()) != "cannot decode frame " + path) log().warning("%s", e.what());
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An image frame's picture with an alpha channel dropped and grey with alpha as grey.
cv::Mat frame_channels(const cv::Mat& raw) {
    if (raw.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(raw, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }
    if (raw.channels() == 2) {
        std::vector<cv::Mat> planes;
        cv::split(raw, planes);
        return planes[0];
    }
    return raw;
}

}  // namespace

std::optional<cv::Mat> read_cv_image(const std::string& path, int flags) {
    return decoded(path, [&] { return still_reader::read(path, flags); });
}

namespace {

cv::Mat to_u8(const cv::Mat& plane) {
    cv::Mat out;
    switch (plane.depth()) {
        case CV_8U: return plane;
        case CV_16U: plane.convertTo(out, CV_8U, 1.0 / 256.0); break;  // rounds; high byte within 0.5
        case CV_32F:
        case CV_64F: {
            cv::Mat clipped;
            cv::min(cv::max(plane, 0.0), 1.0, clipped);
            clipped.convertTo(out, CV_8U, 255.0);
            break;
        }
        default: plane.convertTo(out, CV_8U); break;
    }
    return out;
}

}  // namespace

std::optional<cv::Mat> read_mask_u8(const std::string& path) {
    std::optional<cv::Mat> raw = read_cv_image(path, cv::IMREAD_UNCHANGED);
    if (!raw) return std::nullopt;
    cv::Mat image = *raw;
    if (image.channels() == 1) return to_u8(image);
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    if (planes.size() == 4) {
        cv::Mat alpha = to_u8(planes[3]);
        if (cv::countNonZero(alpha != 255) > 0) return alpha;
        planes.pop_back();
    }
    cv::Mat brightest = to_u8(planes[0]);
    for (std::size_t i = 1; i < planes.size(); ++i) cv::max(brightest, to_u8(planes[i]), brightest);
    return brightest;
}

std::optional<cv::Mat> read_mask_frame(const std::string& path) {
    std::optional<cv::Mat> raw = read_cv_image(path, cv::IMREAD_UNCHANGED);
    if (!raw || raw->channels() == 1) return raw;
    std::vector<cv::Mat> planes;
    cv::split(*raw, planes);
    return planes[0];
}

std::optional<cv::Mat> read_image_frame(const std::string& path) {
    std::optional<cv::Mat> raw = read_cv_image(path, cv::IMREAD_UNCHANGED);
    if (!raw) return std::nullopt;
    return frame_channels(*raw);
}

std::optional<cv::Mat> read_image_frame_part(const std::string& path, const cv::Rect& part, cv::Size& whole) {
    std::optional<cv::Mat> raw =
        decoded(path, [&] { return still_reader::read_part(path, cv::IMREAD_UNCHANGED, part, whole); });
    if (!raw) return std::nullopt;
    return frame_channels(*raw);
}

void clear_done_marker(const fs::path& folder) { remove_quietly(folder, DONE_MARKER); }

namespace {

bool write_float_exr(const std::string& path, const cv::Mat& image, bool durable) {
    if (image.empty()) return false;
    cv::Mat pixels = image;
    if (image.depth() != CV_32F) image.convertTo(pixels, CV_32F);
    // Encoded in memory as the image library's writer lays it out (32-bit float, its default
    // compression, square pixels), then written as every file of a job is: a staging file made
    // exclusively in the folder held, renamed into place. A disk without room for the frame
    // says so in its own words.
    const std::optional<std::string> bytes = plate_codecs::encode_exr(pixels, /*half=*/false, /*compression=*/3, 1.0f);
    if (!bytes) return false;
    atomic_io::write_bytes(fs::path(path), *bytes, durable);
    return true;
}

}  // namespace

bool write_exr(const std::string& path, const cv::Mat& image) { return write_float_exr(path, image, true); }

bool write_exr_unflushed(const std::string& path, const cv::Mat& image) { return write_float_exr(path, image, false); }

namespace {

// One attribute of an OpenEXR header: where its value lies in the file.
struct ExrAttribute {
    std::string name;
    std::string type;
    std::size_t at = 0;
    std::size_t size = 0;
};

struct ExrHeader {
    std::int32_t version = 0;
    std::vector<ExrAttribute> attributes;
    std::size_t end = 0;  // the position of the null byte that ends the header
};

std::uint32_t le32(const std::string& b, std::size_t p) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[p + static_cast<std::size_t>(k)]);
    return v;
}

std::optional<ExrHeader> parse_exr_header(const std::string& b) {
    if (b.size() < 8 || b.compare(0, 4, "\x76\x2f\x31\x01") != 0) return std::nullopt;
    ExrHeader h;
    h.version = static_cast<std::int32_t>(le32(b, 4));
    std::size_t p = 8;
    auto text = [&](std::string& out) {
        const std::size_t nul = b.find('\0', p);
        if (nul == std::string::npos) return false;
        out = b.substr(p, nul - p);
        p = nul + 1;
        return true;
    };
    while (p < b.size()) {
        if (b[p] == '\0') {
            h.end = p;
            return h;
        }
        ExrAttribute a;
        if (!text(a.name) || !text(a.type) || p + 4 > b.size()) return std::nullopt;
        const std::uint32_t size = le32(b, p);
        p += 4;
        if (size > b.size() - p) return std::nullopt;
        a.at = p;
        a.size = size;
        p += size;
        h.attributes.push_back(std::move(a));
    }
    return std::nullopt;
}

// Opened without blocking: a FIFO or a device at the name is no picture, refused at once.
std::optional<std::string> read_all(const fs::path& path) {
    try {
        return atomic_io::read_bytes(path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// Scan lines per chunk of each compression method, by its code.
std::optional<int> lines_per_chunk(int compression) {
    switch (compression) {
        case 0: case 1: case 2: return 1;     // none, RLE, ZIPS
        case 3: case 5: return 16;            // ZIP, PXR24
        case 4: case 6: case 7: case 8: return 32;  // PIZ, B44, B44A, DWAA
        case 9: return 256;                   // DWAB
        default: return std::nullopt;
    }
}

}  // namespace

namespace {

// The file `bytes` with the text attribute added at the end of its header and the chunk
// offsets moved along; the same bytes when it is there already. None when they are no
// single-part scanline OpenEXR file.
std::optional<std::string> with_string_attribute(const std::string& bytes, const std::string& name,
                                                 const std::string& value) {
    const std::optional<ExrHeader> header = parse_exr_header(bytes);
    // Tiled, deep and multi-part files keep their offsets elsewhere.
    if (!header || (header->version & 0x1a00) != 0) return std::nullopt;
    std::optional<int> compression;
    std::optional<std::int64_t> lines;
    for (const auto& a : header->attributes) {
        if (a.name == name) return bytes;
        if (a.name == "compression" && a.size == 1) compression = static_cast<unsigned char>(bytes[a.at]);
        if (a.name == "dataWindow" && a.size == 16)
            lines = static_cast<std::int64_t>(static_cast<std::int32_t>(le32(bytes, a.at + 12))) -
                    static_cast<std::int32_t>(le32(bytes, a.at + 4)) + 1;
    }
    if (!compression || !lines || *lines <= 0) return std::nullopt;
    const std::optional<int> per_chunk = lines_per_chunk(*compression);
    if (!per_chunk) return std::nullopt;
    const std::size_t chunks = static_cast<std::size_t>((*lines + *per_chunk - 1) / *per_chunk);
    const std::size_t table = header->end + 1;
    if (table + chunks * 8 > bytes.size()) return std::nullopt;

    std::string attribute = name + '\0' + "string" + '\0';
    const auto size = static_cast<std::uint32_t>(value.size());
    for (int k = 0; k < 4; ++k) attribute += static_cast<char>((size >> (8 * k)) & 0xff);
    attribute += value;
    std::string out = bytes.substr(0, header->end) + attribute + bytes.substr(header->end);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t p = table + attribute.size() + i * 8;
        std::uint64_t offset = 0;
        for (int k = 7; k >= 0; --k) offset = (offset << 8) | static_cast<unsigned char>(out[p + static_cast<std::size_t>(k)]);
        offset += attribute.size();
        for (int k = 0; k < 8; ++k) out[p + static_cast<std::size_t>(k)] = static_cast<char>((offset >> (8 * k)) & 0xff);
    }
    return out;
}

}  // namespace

namespace {

// Enough of a file for the header of any frame this program writes, its chunk table aside.
constexpr std::uintmax_t EXR_HEADER_LOOK_BYTES = 64 * 1024;

// Whether the single-part scanline OpenEXR file at `path` already carries an attribute
// `name`, told from the first bytes alone; false also where they do not settle it (a
// header longer than them, a file that cannot be read), for the whole file to tell.
bool carries_attribute(const fs::path& path, const std::string& name) {
    std::string head;
    try {
        head = small_file::read_file_head(path, EXR_HEADER_LOOK_BYTES, /*follow_link=*/true, "file");
    } catch (const std::exception&) {
        return false;
    }
    const std::optional<ExrHeader> header = parse_exr_header(head);
    if (!header || (header->version & 0x1a00) != 0) return false;
    for (const auto& a : header->attributes)
        if (a.name == name) return true;
    return false;
}

}  // namespace

bool add_exr_string_attribute(const fs::path& path, const std::string& name, const std::string& value,
                              bool durable) {
    // A frame that says so already (a delivered frame's writer puts it in) is left without
    // reading its pixels.
    if (carries_attribute(path, name)) return true;
    const std::optional<std::string> bytes = read_all(path);
    if (!bytes) return false;
    const std::optional<std::string> out = with_string_attribute(*bytes, name, value);
    if (!out) return false;
    if (*out != *bytes) atomic_io::write_bytes(path, *out, durable);
    return true;
}

bool write_exr_frame(const fs::path& path, const cv::Mat& image, const ExrFrameLayout& layout) {
    if (image.empty()) return false;
    cv::Mat pixels = image;
    if (image.depth() != CV_32F && !(image.depth() == CV_16F && layout.half)) image.convertTo(pixels, CV_32F);
    std::optional<std::string> bytes =
        plate_codecs::encode_exr(pixels, layout.half, layout.compression,
                                 {.pixel_aspect = layout.pixel_aspect, .colour = layout.colour, .placement = layout.placement});
    for (const auto& [name, value] : layout.text) {
        if (!bytes) break;
        bytes = with_string_attribute(*bytes, name, value);
    }
    if (!bytes) return false;
    atomic_io::write_bytes(path, *bytes, layout.durable);
    return true;
}

bool set_exr_pixel_aspect(const fs::path& path, float aspect) {
    std::optional<std::string> bytes = read_all(path);
    if (!bytes) return false;
    const std::optional<ExrHeader> header = parse_exr_header(*bytes);
    if (!header) return false;
    for (const auto& a : header->attributes) {
        if (a.name != "pixelAspectRatio" || a.type != "float" || a.size != 4) continue;
        std::uint32_t v = 0;
        std::memcpy(&v, &aspect, 4);
        for (int k = 0; k < 4; ++k) (*bytes)[a.at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
        atomic_io::write_bytes(path, *bytes);
        return true;
    }
    return false;
}

std::optional<std::string> exr_string_attribute(const fs::path& path, const std::string& name) {
    const std::optional<std::string> bytes = read_all(path);
    if (!bytes) return std::nullopt;
    const std::optional<ExrHeader> header = parse_exr_header(*bytes);
    if (!header) return std::nullopt;
    for (const auto& a : header->attributes)
        if (a.name == name && a.type == "string") return bytes->substr(a.at, a.size);
    return std::nullopt;
}

}  // namespace tsy::frame_io
