#include "backend/base/clip/still_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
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

Declared measure_png(const Still& f) {
    const std::string h = f.read(0, 33);
    if (h.size() < 26 || h.compare(12, 4, "IHDR") != 0) f.damaged("PNG", "no image header");
    static constexpr int kChannels[7] = {1, 0, 3, 3, 2, 0, 4};  // by colour type
    const int type = u8(h, 25);
    const int channels = type <= 6 && kChannels[type] > 0 ? kChannels[type] : 4;
    return picture("PNG", be32(h, 16), be32(h, 20), channels, u8(h, 24) > 8 ? 2 : 1);
}

// The frame header of a JPEG, and every marker after it up to the end of the image: a
// file that stops before its end-of-image marker is cut short, and a decoder would fill
// the rest of the declared picture with grey.
Declared measure_jpeg(const Still& f) {
    constexpr std::size_t kChunk = 1 << 16;
    std::uint64_t p = 2;
    std::optional<Declared> frame;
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
        }
        p += length;
        if (code != 0xda) continue;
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
    return *frame;
}

Declared measure_dpx(const Still& f, const std::string& head) {
    if (head.size() < 804) f.damaged("DPX", "a header cut short");
    const bool little = head.compare(0, 4, "XPDS") == 0;
    const auto width = static_cast<std::int64_t>(uint_at(head, 772, 4, little));
    const auto height = static_cast<std::int64_t>(uint_at(head, 776, 4, little));
    // FFmpeg hands the frame over as 16-bit RGB; an alpha channel comes along when there is one.
    const int descriptor = u8(head, 800);
    return picture("DPX", width, height, descriptor == 51 || descriptor == 52 ? 4 : 3, 2);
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

Still::Still(const fs::path& path) : path_(path) {
    // A job's project is read only through its own files: a link out of it is refused here.
    clip_guard::check_read(path, "the picture");
    small_file::check_regular_file(path, /*follow_link=*/true, "frame");
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw fs::filesystem_error("cannot open frame", path, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw FrameReadError("frame " + path.string() + " is " + small_file::kind_of(st.st_mode) +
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
