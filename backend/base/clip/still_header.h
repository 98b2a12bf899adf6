#pragma once
// What a still declares about its picture, read from its header alone, and the bound
// every reader of stills and frames holds it to before it decodes a byte of it.
//
// A header is a few bytes that anyone can write: a 225-byte JPEG may declare 30000x30000
// pixels, and a decoder asked for it allocates the whole picture first and learns only
// afterwards that the data is not there. So the size a still declares is measured here
// (PNG IHDR, JPEG SOF, DPX image header, BMP info header, WebP frame header; a TIFF by
// libtiff's reading of its directory, an OpenEXR still by OpenEXR's reading of its
// headers, as their decoders will read them) and refused when it is beyond the bound:
// more than MAX_SIDE on a side, or a decode (every sample it fills, the picture and the
// one working copy a reader makes of it, the decoder's own tile, strip or chunk buffers)
// larger than what this process may still take in memory. The one reader of stills
// (still_reader) decodes only what passed. A reader of a
// clip's own frames also gives the clip's size, and a frame of another size is refused
// before it is decoded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace tsy::still_header {

// The longest side a still may declare.
inline constexpr std::int64_t MAX_SIDE = 32768;

// What a still's metadata may take in a decoder's memory: the values a TIFF's directory
// entries point at (each entry's counted, so that entries sharing one run of bytes count it
// once each, as libtiff reads it once for each), a PNG's text and profile chunks and what
// the compressed ones inflate to. A file's own bytes, read once for each entry, never
// pass the file's size; this much more is allowed for metadata that shares or compresses.
inline constexpr std::int64_t MAX_METADATA_BYTES = std::int64_t{64} << 20;
// The scans a JPEG may hold: each is a pass of the decoder over the whole picture, so its
// time grows with their count. Encoders write at most a dozen or two.
inline constexpr int MAX_JPEG_SCANS = 100;

struct Declared {
    std::string format;  // "PNG", "JPEG", "TIFF", "OpenEXR", "DPX", "BMP", "WebP"
    // The picture a reader gives back (an OpenEXR still: its display window).
    std::int64_t width = 0, height = 0;
    // What the decoder fills on the way (an OpenEXR still: its data window); the picture
    // itself for every other format.
    std::int64_t data_width = 0, data_height = 0;
    // Channels of the picture given back, and samples of each pixel the decoder fills on
    // the way (every sample a TIFF stores, every channel a JPEG or PNG holds).
    int channels = 3;
    int samples = 3;
    int bytes_per_sample = 1;
    // What the format's own decoder holds besides the picture while it decodes: its tile,
    // strip or chunk buffers (an OpenEXR chunk counts every channel of the part, whether
    // read or not), and the file's bytes when it is decoded from memory.
    std::int64_t work_bytes = 0;
    // An OpenEXR still: the corners its data and display windows begin at. The pixel aspect
    // ratio its header declares (an OpenEXR or DPX still; 1 for every other format).
    std::int64_t data_x = 0, data_y = 0, display_x = 0, display_y = 0;
    float pixel_aspect = 1.0f;
    // A DPX still: where its first stored pixel lies (0 top left; 1 right to left, 2 bottom
    // to top, 3 both), which the reader undoes so that the picture comes out upright.
    int orientation = 0;

    // Bytes a decode of it takes at most: the samples its decoder fills, the picture given
    // back and the one copy a reader converts it through (with at least three channels: a
    // grey still read as colour), and the decoder's own buffers. Saturates rather than
    // overflows.
    std::int64_t decode_bytes() const;
};

// A still opened once for reading, without blocking, and only when it is a regular file:
// a FIFO or a device in place of a frame is refused at once. Its header is measured and
// its picture decoded from this one open file, never by its name again.
class Still {
public:
    // FrameReadError naming the file when it is no regular file; filesystem_error when it
    // cannot be opened; clip_guard::OutsideProject when a job reading its project
    // (clip_guard::ReadScope) would reach it through a link that leads out of the project.
    explicit Still(const std::filesystem::path& path);
    // The file `name` (one bare name) of the open folder `folder_fd` (a folder a job holds),
    // opened there without following a link at the name and without blocking, and judged a
    // regular file on the descriptor it opened: no path is looked at again. `shown` names it
    // in messages. OutsideProject when the name is a link; FrameReadError when it is no
    // regular file (a FIFO, a device); filesystem_error when it cannot be opened.
    Still(int folder_fd, const std::string& name, const std::filesystem::path& shown);
    ~Still();
    Still(const Still&) = delete;
    Still& operator=(const Still&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Up to `n` bytes from `at` (fewer at the end of the file).
    std::string read(std::uint64_t at, std::size_t n) const;
    // FrameReadError: the file is not a whole `format` file, saying why.
    [[noreturn]] void damaged(const std::string& format, const std::string& why) const;
    // FrameReadError: the file's `format` metadata takes `bytes` (or more: the count stops
    // where it passes the bound) of memory to read, beyond metadata_bound(); `what` says
    // which metadata, as in "directory's 4001 entries point at".
    [[noreturn]] void too_much_metadata(const std::string& format, const std::string& what, std::int64_t bytes) const;
    // The bytes the still's metadata may take: MAX_METADATA_BYTES, or the file's size when
    // that is more.
    std::int64_t metadata_bound() const;

private:
    // Refuses the open file unless it is a regular file, and takes its size.
    void judge();

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// What the still at `path` declares, from its header (for a JPEG, its markers up to the
// end of the image are walked too, so that one cut short is found). None for a format
// this reader does not know, which the decoder judges alone. FrameReadError naming the
// file when it is no regular file (a FIFO, a device: refused without waiting), when its
// name says DPX and its head is no DPX, or when its header is damaged or cut short.
std::optional<Declared> measure(const std::filesystem::path& path);
// The same for a still already open. A TIFF is measured by libtiff (the fields it will
// decode by, its tile and strip sizes, under a memory limit of its own) and an OpenEXR
// still by OpenEXR's own header reading (every part's windows, channel list, tiles and
// chunk sizes), so that the measure and the decode read the same header the same way.
std::optional<Declared> measure(const Still& still);

// Bytes a decode may take: half of the memory this process may use in all, the least of the
// host's available memory and its control group's limit (memory_budget), whatever it
// holds already.
std::int64_t decode_room();

// Measures the still and refuses it (FrameReadError naming the file, the size it declares
// and the bound it passes) when a side is beyond MAX_SIDE, its decode would take more
// than decode_room(), or `clip_size` is given and the picture is not that size. Answers
// the measure (none for a format measure() does not know).
std::optional<Declared> check(const std::filesystem::path& path, std::optional<cv::Size> clip_size = std::nullopt);
std::optional<Declared> check(const Still& still, std::optional<cv::Size> clip_size = std::nullopt);

// The picture size the still declares (what `clip_size` of check() is measured from: a
// clip's first frame); none when it cannot be measured. Never throws.
std::optional<cv::Size> declared_size(const std::filesystem::path& path);

}  // namespace tsy::still_header
