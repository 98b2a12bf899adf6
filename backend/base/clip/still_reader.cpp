#include "backend/base/clip/still_reader.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/image_codecs.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_profile.h"
#include "backend/base/core/subprocess.h"

namespace fs = std::filesystem;

namespace tsy::still_reader {

namespace {

using jpeg_proxy::FrameReadError;
using still_header::Declared;
using still_header::Still;

// A DPX frame of 8K at 16 bits per channel comes well within this.
constexpr std::size_t kDpxPngBound = std::size_t{1} << 30;

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
    throw FrameReadError("cannot decode frame " + path.string() + (why.empty() ? "" : ": " + why));
}

// The measure of a still this reader decodes: refused when it is beyond the bound, and
// when its format is none the measure knows (no decoder is asked to judge a header no one
// measured).
Declared checked(const Still& still, std::optional<cv::Size> clip_size) {
    // A frame cut to nothing in transfer is empty, not a file of an unknown kind.
    if (still.size() == 0) refuse(still.path(), "it is empty (0 bytes)");
    const std::optional<Declared> d = still_header::check(still, clip_size);
    if (!d) refuse(still.path(), "it is no PNG, JPEG, TIFF, OpenEXR, DPX, BMP or WebP file");
    return *d;
}

// The image library's decode of the still's bytes, read from the open file.
cv::Mat decode_bytes(const Still& still, int flags) {
    const std::string bytes = still.read(0, static_cast<std::size_t>(still.size()));
    if (bytes.size() != still.size()) refuse(still.path(), "it changed while it was read");
    if (std::optional<cv::Mat> plain = plate_codecs::decode_plain_png(bytes, flags)) return std::move(*plain);
    cv::Mat img;
    try {
        img = image_codecs::decode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), flags);
    } catch (const cv::Exception& e) {
        refuse(still.path(), e.what());
    }
    if (img.empty()) refuse(still.path(), "");
    return img;
}

// A DPX frame decoded by FFmpeg at 16 bits, the open file as its input.
cv::Mat decode_dpx(const Still& still, int orientation) {
    subprocess::SpawnOptions options;
    // The pipe protocol alone, the DPX demuxer and decoder alone: the input is the open
    // file and nothing it names is ever followed.
    options.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "pipe",
                    "-f", "dpx_pipe", "-c:v", "dpx", "-i", "pipe:0", "-frames:v", "1", "-f", "image2pipe",
                    "-c:v", "png", "-pix_fmt", "rgb48be", "pipe:1"};
    options.stdin_mode = subprocess::Stdio::fd;
    options.stdin_fd = still.fd();
    options.search_path = true;
    subprocess::RunResult result;
    try {
        result = subprocess::run(options, std::chrono::seconds(120));
    } catch (const std::exception& e) {
        refuse(still.path(), std::string("ffmpeg could not run: ") + e.what());
    }
    if (result.timed_out || result.exit_code != 0 || result.out.empty() || result.out.size() > kDpxPngBound) {
        std::string why = result.err.substr(0, 400);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        refuse(still.path(), why);
    }
    cv::Mat img;
    try {
        img = image_codecs::decode(cv::Mat(1, static_cast<int>(result.out.size()), CV_8U, result.out.data()), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
        refuse(still.path(), e.what());
    }
    if (img.empty()) refuse(still.path(), "");
    // FFmpeg hands the lines over as stored; the header says where they lie.
    if (orientation == 1) cv::flip(img, img, 1);
    if (orientation == 2) cv::flip(img, img, 0);
    if (orientation == 3) cv::flip(img, img, -1);
    return img;
}

}  // namespace

cv::Mat read(const fs::path& path, int flags, std::optional<cv::Size> clip_size) {
    const Still still(path);
    checked(still, clip_size);
    return decode_bytes(still, flags);
}

cv::Mat read_part(const fs::path& path, int flags, const cv::Rect& part, cv::Size& whole) {
    const Still still(path);
    const Declared d = checked(still, std::nullopt);
    whole = cv::Size(static_cast<int>(d.width), static_cast<int>(d.height));
    const cv::Rect within = part & cv::Rect(0, 0, whole.width, whole.height);
    if (flags == cv::IMREAD_UNCHANGED && d.format == "PNG" && !within.empty())
        if (std::optional<cv::Mat> cut = plate_codecs::read_png_part(still, within)) return std::move(*cut);
    const cv::Mat picture = decode_bytes(still, flags);
    whole = picture.size();
    return picture(part & cv::Rect(0, 0, picture.cols, picture.rows)).clone();
}

namespace {

// The decode of a plate still as its format's reader gives it, before any profile.
cv::Mat decode_plate(const Still& still, const Declared& d, const PlateRules& rules) {
    const fs::path& path = still.path();
    if (d.format == "DPX") {
        plate_stills::refuse_other_pictures(still);
        return decode_dpx(still, rules.upright ? d.orientation : 0);
    }
    std::optional<cv::Mat> own;
    if (d.format == "OpenEXR") {
        own = plate_codecs::read_exr(still);
        if (!own) refuse(path, "it holds deep data, which is no picture");
        // The library decodes the data window alone; it is placed in the display window.
        const plate_stills::ExrWindows windows{
            {static_cast<int>(d.data_x), static_cast<int>(d.data_y), static_cast<int>(d.data_x + d.data_width - 1),
             static_cast<int>(d.data_y + d.data_height - 1)},
            {static_cast<int>(d.display_x), static_cast<int>(d.display_y), static_cast<int>(d.display_x + d.width - 1),
             static_cast<int>(d.display_y + d.height - 1)}};
        if (own->cols == windows.data.width() && own->rows == windows.data.height())
            return rules.delivery_window ? plate_stills::in_delivery_window(*own, windows)
                                         : plate_stills::in_display_window(*own, windows);
        return *own;
    }
    if (d.format == "TIFF") own = plate_codecs::read_tiff(still);
    if (own) {
        if (own->empty()) refuse(path, "");
        return *own;
    }
    if (d.format != "TIFF") return decode_bytes(still, cv::IMREAD_UNCHANGED);
    // A kind left to the image library that it does not read either is refused naming the kind.
    try {
        return decode_bytes(still, cv::IMREAD_UNCHANGED);
    } catch (const FrameReadError& e) {
        if (std::string(e.what()).find("it changed while it was read") != std::string::npos) throw;
    }
    const std::string kind = plate_codecs::tiff_sample_kind(still);
    refuse(path, kind.empty() ? "libtiff does not open it" : "its samples are " + kind + ", which do not decode");
}

}  // namespace

cv::Mat read_plate(const fs::path& path, std::optional<cv::Size> clip_size, const PlateRules& rules,
                   ProfileRead* profile) {
    const Still still(path);
    const Declared d = checked(still, clip_size);
    cv::Mat picture = decode_plate(still, d, rules);
    ProfileRead said;
    if (const std::optional<still_profile::Embedded> carried = still_profile::embedded(still, d.format)) {
        said.carried = true;
        if (rules.apply_profile) {
            const still_profile::Outcome outcome = still_profile::apply(*carried, picture);
            said.applied = outcome.applied;
            said.description = outcome.description;
            said.why_not = outcome.why_not;
        }
    }
    if (profile) *profile = said;
    return picture;
}

namespace {

cv::Mat decoded_or_empty(const Still& still, int flags, std::optional<cv::Size> clip_size) {
    if (!still_header::check(still, clip_size)) return cv::Mat();
    try {
        return decode_bytes(still, flags);
    } catch (const FrameReadError&) {
        return cv::Mat();
    }
}

}  // namespace

cv::Mat read_or_empty(const fs::path& path, int flags, std::optional<cv::Size> clip_size) {
    return decoded_or_empty(Still(path), flags, clip_size);
}

cv::Mat read_or_empty(int folder_fd, const std::string& name, const fs::path& shown, int flags,
                      std::optional<cv::Size> clip_size) {
    return decoded_or_empty(Still(folder_fd, name, shown), flags, clip_size);
}

cv::Size size_of(const fs::path& path) {
    const Still still(path);
    if (still.size() == 0) refuse(path, "it is empty (0 bytes)");
    const std::optional<Declared> d = still_header::measure(still);
    if (!d) refuse(path, "it is no PNG, JPEG, TIFF, OpenEXR, DPX, BMP or WebP file");
    if (d->width <= 0 || d->height <= 0 || d->width > still_header::MAX_SIDE || d->height > still_header::MAX_SIDE)
        refuse(path, "its " + d->format + " header declares " + std::to_string(d->width) + "x" + std::to_string(d->height) +
                         " pixels, beyond the bound of " + std::to_string(still_header::MAX_SIDE) + " pixels on a side");
    return cv::Size(static_cast<int>(d->width), static_cast<int>(d->height));
}

}  // namespace tsy::still_reader
