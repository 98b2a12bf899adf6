#include "backend/base/clip/still_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <zlib.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/small_file.h"
#include "backend/base/gpu/memory_budget.h"

namespace fs = std::filesystem;

namespace tsy::still_header {

namespace {

using jpeg_proxy::FrameReadError;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
    if (a <= 0 || b <= 0) return 0;
    return a > kInt64Max / b ? kInt64Max : a * b;
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

std::uint8_t u8(const std::string& b, std::size_t p) { return static_cast<std::uint8_t>(b[p]); }

std::uint64_t uint_at(const std::string& b, std::size_t p, int bytes, bool little) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
        const std::size_t at = p + static_cast<std::size_t>(little ? bytes - 1 - k : k);
        v = (v << 8) | u8(b, at);
    }
    return v;
}
std::uint32_t be16(const std::string& b, std::size_t p) { return static_cast<std::uint32_t>(uint_at(b, p, 2, false)); }
std::uint32_t be32(const std::string& b, std::size_t p) { return static_cast<std::uint32_t>(uint_at(b, p, 4, false)); }
std::int32_t le_i32(const std::string& b, std::size_t p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(uint_at(b, p, 4, true)));
}

// A picture of `samples` samples a pixel, given back with at most four channels.
Declared picture(std::string format, std::int64_t width, std::int64_t height, int samples, int bytes_per_sample) {
    Declared d;
    d.format = std::move(format);
    d.width = d.data_width = width;
    d.height = d.data_height = height;
    d.samples = std::max(1, samples);
    d.channels = std::min(d.samples, 4);
    d.bytes_per_sample = bytes_per_sample;
    return d;
}

// What `z` (a zlib stream from `from` on) inflates to, counted up to just past `limit`:
// the count stops there, so that a chunk that inflates without end takes no more time
// than the bound allows.
std::int64_t inflated_size(const std::string& z, std::size_t from, std::int64_t limit) {
    if (from >= z.size()) return 0;
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return 0;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + from));
    s.avail_in = static_cast<uInt>(z.size() - from);
    std::array<unsigned char, 1 << 16> out{};
    std::int64_t total = 0;
    for (;;) {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&s, Z_NO_FLUSH);
        total += static_cast<std::int64_t>(out.size() - s.avail_out);
        if (r != Z_OK || total > limit) break;
    }
    inflateEnd(&s);
    return total;
}

// The image header of a PNG, and every chunk after it up to its end: what its text,
// profile and other ancillary chunks hold, and what the compressed ones (zTXt, a
// compressed iTXt, iCCP) inflate to, as the decoder keeps them while it reads. A chunk
// cut short is left to the decoder to judge.
Declared measure_png(const Still& f) {
    const std::string h = f.read(0, 33);
    if (h.size() < 26 || h.compare(12, 4, "IHDR") != 0) f.damaged("PNG", "no image header");
    static constexpr int kChannels[7] = {1, 0, 3, 3, 2, 0, 4};  // by colour type
    const int type = u8(h, 25);
    const int channels = type <= 6 && kChannels[type] > 0 ? kChannels[type] : 4;
    Declared d = picture("PNG", be32(h, 16), be32(h, 20), channels, u8(h, 24) > 8 ? 2 : 1);
    const std::int64_t bound = f.metadata_bound();
    std::int64_t metadata = 0;
    int chunks = 0;
    // The chunks' headers are read a window at a time: a file of many small chunks is one read.
    std::string window;
    std::uint64_t window_at = 0;
    for (std::uint64_t p = 8; p + 12 <= f.size();) {
        if (p < window_at || p + 8 > window_at + window.size()) {
            window = f.read(p, std::size_t{1} << 20);
            window_at = p;
        }
        if (p + 8 > window_at + window.size()) break;
        const std::string c = window.substr(static_cast<std::size_t>(p - window_at), 8);
        const std::uint64_t length = be32(c, 0);
        const std::string kind = c.substr(4, 4);
        if (kind == "IEND") break;
        // Ancillary chunks (a small first letter) are what the decoder keeps beside the picture.
        const bool ancillary = std::islower(static_cast<unsigned char>(kind[0])) != 0;
        if (length > f.size() - p - 12) {
            // Cut short: the decoder judges that, but it takes room for all an ancillary chunk
            // declares before it reads it and finds the file short, so a few bytes that
            // declare gigabytes are refused here.
            if (ancillary && add_sat(metadata, static_cast<std::int64_t>(length)) > bound)
                f.too_much_metadata(
                    "PNG", fmt::format("text, profile and other ancillary chunks ({} read so far) hold at least", chunks + 1),
                    add_sat(metadata, static_cast<std::int64_t>(length)));
            break;
        }
        if (ancillary) {
            ++chunks;
            metadata = add_sat(metadata, static_cast<std::int64_t>(length));
            std::size_t from = std::string::npos;
            std::string body;
            if (kind == "zTXt" || kind == "iCCP" || kind == "iTXt") {
                body = f.read(p + 8, static_cast<std::size_t>(length));
                const std::size_t name_end = body.find('\0');
                if (name_end != std::string::npos && kind != "iTXt") {
                    from = name_end + 2;  // the name, its end, the compression method
                } else if (name_end != std::string::npos && name_end + 2 < body.size() && body[name_end + 1] == 1) {
                    // An iTXt's compression flag and method, then its language and translated keyword.
                    const std::size_t language_end = body.find('\0', name_end + 3);
                    const std::size_t keyword_end =
                        language_end == std::string::npos ? language_end : body.find('\0', language_end + 1);
                    if (keyword_end != std::string::npos) from = keyword_end + 1;
                }
            }
            if (from != std::string::npos) metadata = add_sat(metadata, inflated_size(body, from, bound - metadata));
            if (metadata > bound)
                f.too_much_metadata(
                    "PNG", fmt::format("text, profile and other ancillary chunks ({} read so far) hold at least", chunks),
                    metadata);
        }
        p += 12 + length;
    }
    // The decoder holds each value as read and as it keeps it.
    d.work_bytes = add_sat(metadata, metadata);
    return d;
}

// The frame header of a JPEG, and every marker after it up to the end of the image: a
// file that stops before its end-of-image marker is cut short, and a decoder would fill
// the rest of the declared picture with grey. Its scans are counted: each is a pass of the
// decoder over the whole picture, and one of more than one scan (a progressive JPEG) is
// decoded through a buffer of every coefficient of the picture.
Declared measure_jpeg(const Still& f) {
    constexpr std::size_t kChunk = 1 << 16;
    std::uint64_t p = 2;
    std::optional<Declared> frame;
    bool progressive = false;
    int scans = 0;
    auto need = [&](std::uint64_t at, std::size_t n) {
        std::string b = f.read(at, n);
        if (b.size() < n) f.damaged("JPEG", "it ends before its end-of-image marker");
        return b;
    };
    for (;;) {
        std::string m = need(p, 2);
        // Fill bytes may stand before a marker.
        while (u8(m, 0) == 0xff && u8(m, 1) == 0xff) m = need(++p, 2);
        if (u8(m, 0) != 0xff) f.damaged("JPEG", "no marker where one belongs");
        const int code = u8(m, 1);
        p += 2;
        if (code == 0xd9) break;                            // end of image
        if (code == 0x01 || (code >= 0xd0 && code <= 0xd7)) continue;  // no length
        const std::string len = need(p, 2);
        const std::uint32_t length = be16(len, 0);
        if (length < 2) f.damaged("JPEG", "a marker segment of no length");
        const bool sof = code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
        if (sof && !frame) {
            const std::string s = need(p, std::min<std::uint32_t>(length, 8));
            if (s.size() < 8) f.damaged("JPEG", "a frame header cut short");
            const std::uint32_t height = be16(s, 3), width = be16(s, 5);
            if (height == 0) f.damaged("JPEG", "its frame header declares no height");
            frame = picture("JPEG", width, height, u8(s, 7), u8(s, 2) > 8 ? 2 : 1);
            progressive = code == 0xc2 || code == 0xc6 || code == 0xca || code == 0xce;
        }
        p += length;
        if (code != 0xda) continue;
        if (++scans > MAX_JPEG_SCANS)
            throw FrameReadError(fmt::format("cannot decode frame {}: its JPEG data holds more than {} scans, the bound "
                                             "of scans a JPEG may hold (each is a pass over the whole picture)",
                                             f.path().string(), MAX_JPEG_SCANS));
        // Entropy-coded data follows a scan header, up to the next marker that is neither a
        // stuffed byte nor a restart.
        for (bool found = false; !found;) {
            const std::string b = f.read(p, kChunk);
            if (b.size() < 2) f.damaged("JPEG", "it ends before its end-of-image marker");
            std::size_t i = 0;
            for (; i + 1 < b.size(); ++i) {
                if (u8(b, i) != 0xff) continue;
                const int next = u8(b, i + 1);
                if (next == 0x00 || next == 0xff || (next >= 0xd0 && next <= 0xd7)) continue;
                found = true;
                break;
            }
            p += i;
        }
    }
    if (!frame) f.damaged("JPEG", "no frame header");
    if (progressive || scans > 1) {
        // Two bytes a coefficient, one coefficient a sample, in blocks of up to 16 pixels square.
        const std::int64_t blocks = mul_sat((frame->width + 15) / 16 * 16, (frame->height + 15) / 16 * 16);
        frame->work_bytes = add_sat(frame->work_bytes, mul_sat(blocks, 2 * std::int64_t{frame->samples}));
    }
    return *frame;
}

Declared measure_dpx(const Still& f, const std::string& first) {
    if (first.size() < 804) f.damaged("DPX", "a header cut short");
    // The image header, and the orientation header after it (its pixel aspect at 1628).
    const std::string head = first.size() >= 1636 ? first : f.read(0, 1636);
    const bool little = head.compare(0, 4, "XPDS") == 0;
    const auto width = static_cast<std::int64_t>(uint_at(head, 772, 4, little));
    const auto height = static_cast<std::int64_t>(uint_at(head, 776, 4, little));
    // FFmpeg hands the frame over as 16-bit RGB; an alpha channel comes along when there is one.
    const int descriptor = u8(head, 800);
    // 10-bit samples packed end to end across 32-bit words (packing 0) rather than filled
    // three to a word: FFmpeg's decoder takes only filled ones.
    const int bits = u8(head, 803);
    const auto packing = static_cast<std::uint32_t>(uint_at(head, 804, 2, little));
    if (bits == 10 && packing == 0)
        throw FrameReadError("cannot decode frame " + f.path().string() +
                             ": its DPX image element packs its 10-bit samples end to end (packing 0), which this "
                             "program does not read; write the plate as filled 10-bit DPX (packing 1 or 2) or as "
                             "16-bit DPX");
    Declared d = picture("DPX", width, height, descriptor == 51 || descriptor == 52 ? 4 : 3, 2);
    // Where the first stored pixel lies: 0 left to right and top to bottom, 1 right to left,
    // 2 bottom to top, 3 both; 4-7 store columns as lines; 8 is undefined. All ones is
    // "not given"; undefined says no more than that.
    const auto orientation = static_cast<std::uint32_t>(uint_at(head, 768, 2, little));
    if (orientation != 0xffff && orientation != 8) {
        if (orientation > 3) {
            throw FrameReadError("cannot decode frame " + f.path().string() + ": its DPX orientation field says " +
                                 std::to_string(orientation) +
                                 " (lines stored as columns), which this program does not read");
        }
        d.orientation = static_cast<int>(orientation);
    }
    if (head.size() >= 1636) {
        const std::uint64_t across = uint_at(head, 1628, 4, little), down = uint_at(head, 1632, 4, little);
        if (across > 0 && down > 0 && across != 0xffffffffu && down != 0xffffffffu)
            d.pixel_aspect = static_cast<float>(static_cast<double>(across) / static_cast<double>(down));
    }
    return d;
}

Declared measure_bmp(const Still& f, const std::string& head) {
    if (head.size() < 30) f.damaged("BMP", "a header cut short");
    const std::uint32_t info = static_cast<std::uint32_t>(uint_at(head, 14, 4, true));
    if (info == 12) return picture("BMP", uint_at(head, 18, 2, true), uint_at(head, 20, 2, true), 3, 1);
    const std::int64_t width = le_i32(head, 18), height = le_i32(head, 22);
    const int bits = static_cast<int>(uint_at(head, 28, 2, true));
    // A negative height is a picture stored top row first.
    return picture("BMP", width < 0 ? -width : width, height < 0 ? -height : height, bits == 32 ? 4 : 3, 1);
}

Declared measure_webp(const Still& f, const std::string& head) {
    if (head.size() < 30) f.damaged("WebP", "a header cut short");
    const std::string chunk = head.substr(12, 4);
    if (chunk == "VP8X")
        return picture("WebP", std::int64_t(uint_at(head, 24, 3, true)) + 1, std::int64_t(uint_at(head, 27, 3, true)) + 1,
                       4, 1);
    if (chunk == "VP8L") {
        const std::uint64_t bits = uint_at(head, 21, 4, true);
        return picture("WebP", std::int64_t(bits & 0x3fff) + 1, std::int64_t((bits >> 14) & 0x3fff) + 1, 4, 1);
    }
    if (chunk == "VP8 ")
        return picture("WebP", uint_at(head, 26, 2, true) & 0x3fff, uint_at(head, 28, 2, true) & 0x3fff, 4, 1);
    f.damaged("WebP", "no image chunk first");
}

std::optional<Declared> measure_format(const Still& f) {
    const fs::path& path = f.path();
    const std::string head = f.read(0, 1024);
    auto starts = [&](std::string_view magic) { return head.size() >= magic.size() && head.compare(0, magic.size(), magic) == 0; };
    const bool dpx = starts("SDPX") || starts("XPDS");
    if (dir_scan::lower_extension_of(path.filename().string()) == ".dpx" && !dpx)
        throw FrameReadError("cannot decode frame " + path.string() + ": it is named as a DPX file but is none "
                             "(its head is no DPX magic number)");
    if (dpx) return measure_dpx(f, head);
    if (starts("\x89PNG\r\n\x1a\n")) return measure_png(f);
    if (starts("\xff\xd8")) return measure_jpeg(f);
    if (head.size() >= 8 && (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
                             starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4))))
        return plate_codecs::measure_tiff(f);
    if (starts("\x76\x2f\x31\x01")) return plate_codecs::measure_exr(f);
    if (starts("BM")) return measure_bmp(f, head);
    if (starts("RIFF") && head.size() >= 16 && head.compare(8, 4, "WEBP") == 0) return measure_webp(f, head);
    return std::nullopt;
}

}  // namespace

std::int64_t Declared::decode_bytes() const {
    const std::int64_t pixel = std::int64_t{std::max(channels, 3)} * bytes_per_sample;
    const std::int64_t shown = mul_sat(mul_sat(width, height), pixel);
    const std::int64_t filled =
        mul_sat(mul_sat(data_width, data_height), std::int64_t{std::max(samples, std::max(channels, 3))} * bytes_per_sample);
    return add_sat(add_sat(add_sat(shown, shown), filled), std::max<std::int64_t>(work_bytes, 0));
}

namespace {

// The file `leaf` of the open folder `folder_fd`, opened without following a link at the
// name and without blocking; `path` names it in messages.
int open_at_name(int folder_fd, const std::string& leaf, const fs::path& path) {
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos)
        throw fs::filesystem_error("cannot open frame", path, std::make_error_code(std::errc::is_a_directory));
    int fd;
    do fd = ::openat(folder_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP)
        throw clip_guard::OutsideProject("the picture " + path.string() +
                                         " is a link; a file of a folder the job holds is never read through a link");
    if (fd < 0) throw fs::filesystem_error("cannot open frame", path, std::error_code(errno, std::generic_category()));
    return fd;
}

// The still `path` opened in the folder a job holds (a pin covers it), without blocking and
// without following a link at its name: a folder moved aside or a file replaced by a link
// since the job checked them is never read. -1 when no pin covers its folder.
int open_in_held_folder(const fs::path& path) {
    const std::optional<held_folder::HeldFolder> folder = held_folder::pinned_folder(path.parent_path());
    if (!folder) return -1;
    return open_at_name(folder->fd(), path.filename().string(), path);
}

}  // namespace

Still::Still(int folder_fd, const std::string& name, const fs::path& shown)
    : path_(shown), fd_(open_at_name(folder_fd, name, shown)) {
    judge();
}

Still::Still(const fs::path& path) : path_(path) {
    // In a folder the job holds the still is opened through the folder held, no link
    // followed: its path is not looked at, so a swap of the folder for a link meanwhile
    // neither sends the read elsewhere nor refuses the job's own picture.
    fd_ = open_in_held_folder(path);
    if (fd_ < 0) {
        // A job's project is read only through its own files: a link out of it is refused here.
        clip_guard::check_read(path, "the picture");
        small_file::check_regular_file(path, /*follow_link=*/true, "frame");
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd_ < 0) throw fs::filesystem_error("cannot open frame", path, std::error_code(errno, std::generic_category()));
    judge();
}

void Still::judge() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw FrameReadError("frame " + path_.string() + " is " + small_file::kind_of(st.st_mode) +
                             ", not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

Still::~Still() { ::close(fd_); }

std::string Still::read(std::uint64_t at, std::size_t n) const {
    std::string out;
    if (at >= size_) return out;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at)));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw fs::filesystem_error("cannot read frame", path_, std::error_code(errno, std::generic_category()));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

void Still::damaged(const std::string& format, const std::string& why) const {
    throw FrameReadError("cannot decode frame " + path_.string() + ": not a whole " + format + " file (" + why + ")");
}

std::int64_t Still::metadata_bound() const {
    return std::max<std::int64_t>(MAX_METADATA_BYTES, static_cast<std::int64_t>(std::min<std::uint64_t>(size_, kInt64Max)));
}

void Still::too_much_metadata(const std::string& format, const std::string& what, std::int64_t bytes) const {
    throw FrameReadError(fmt::format("cannot decode frame {}: its {} {} {} of metadata, beyond the bound of {} a still's "
                                     "metadata may take (the larger of {} and the file's own size)",
                                     path_.string(), format, what, memory_budget::size_text(bytes),
                                     memory_budget::size_text(metadata_bound()),
                                     memory_budget::size_text(MAX_METADATA_BYTES)));
}

std::optional<Declared> measure(const fs::path& path) {
    const Still f(path);
    return measure(f);
}

std::optional<Declared> measure(const Still& f) {
    std::optional<Declared> d = measure_format(f);
    // Every format but DPX (which FFmpeg reads from the open file itself) may be decoded
    // from the file's bytes held in memory.
    if (d && d->format != "DPX") d->work_bytes = add_sat(d->work_bytes, static_cast<std::int64_t>(std::min<std::uint64_t>(f.size(), kInt64Max)));
    return d;
}

std::optional<cv::Size> declared_size(const fs::path& path) {
    try {
        const std::optional<Declared> d = measure(path);
        if (!d || d->width <= 0 || d->height <= 0 || d->width > MAX_SIDE || d->height > MAX_SIDE) return std::nullopt;
        return cv::Size(static_cast<int>(d->width), static_cast<int>(d->height));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t decode_room() {
    // The bound is on what the process may hold in all, not on its room at this moment: a
    // server that fills its frame cache up to its budget must still decode the next frame.
    std::optional<std::int64_t> whole = memory_budget::host_available();
    if (const auto group = memory_budget::group_limit()) whole = whole ? std::min(*whole, group->limit) : group->limit;
    return (whole ? *whole : memory_budget::usable_bytes()) / 2;
}

std::optional<Declared> check(const fs::path& path, std::optional<cv::Size> clip_size) {
    const Still f(path);
    return check(f, clip_size);
}

std::optional<Declared> check(const Still& f, std::optional<cv::Size> clip_size) {
    const fs::path& path = f.path();
    const std::optional<Declared> d = measure(f);
    if (!d) return d;
    const bool windowed = d->data_width != d->width || d->data_height != d->height;
    const std::string declared =
        fmt::format("{}x{} pixels", d->width, d->height) +
        (windowed ? fmt::format(" (a data window of {}x{})", d->data_width, d->data_height) : std::string());
    const auto refuse = [&](const std::string& why) {
        throw FrameReadError(
            fmt::format("cannot decode frame {}: its {} header declares {}, {}", path.string(), d->format, declared, why));
    };
    for (const std::int64_t side : {d->width, d->height, d->data_width, d->data_height}) {
        if (side <= 0) refuse("an empty picture");
        if (side > MAX_SIDE) refuse(fmt::format("beyond the bound of {} pixels on a side", MAX_SIDE));
    }
    if (clip_size && (d->width != clip_size->width || d->height != clip_size->height))
        refuse(fmt::format("but the clip's frames are {}x{}", clip_size->width, clip_size->height));
    const std::int64_t room = decode_room();
    if (d->decode_bytes() > room)
        refuse(fmt::format("whose decode takes {}, more than the {} this process may give it",
                           memory_budget::size_text(d->decode_bytes()), memory_budget::size_text(room)));
    return d;
}

}  // namespace tsy::still_header
