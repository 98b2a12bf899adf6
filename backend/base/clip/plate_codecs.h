#pragma once
// OpenEXR and TIFF stills decoded by the formats' own libraries, as compositing
// applications read them: the layouts a general image codec gets wrong (planes stored
// one after another, luminance with subsampled chroma, pictures kept only in named
// layers) come in as one picture with its own values.
//
// Both give the picture as the image library would lay it out: blue-green-red order, alpha
// fourth, grey as one channel; EXR as 32-bit float (unsigned integer channels as fractions
// of their full scale), TIFF at its stored depth (8 or 16 bits; 32-bit integers as 16) or
// as 32-bit float. None
// for a layout these readers leave to the image library (a deep EXR; a TIFF of palette,
// bilevel, 8-bit CMYK, YCbCr or other colour kinds, which it reads right).
// FrameReadError naming the file when the file cannot be decoded.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "backend/base/clip/still_header.h"

namespace tsy::plate_codecs {

// The EXR still's first part in its data window (the caller places it in the display
// window). Its picture is the unnamed R, G, B (or Y, with RY and BY as luminance-chroma)
// channels; a file that has none takes its picture's layer when there is one obvious
// choice (see picture_layer), and is refused naming the layers it holds otherwise.
// Decoded from the still opened and measured once (still_header), never by its name again;
// the path opens it so.
std::optional<cv::Mat> read_exr(const still_header::Still& still);
std::optional<cv::Mat> read_exr(const std::filesystem::path& path);

// A one-part scan-line EXR of 32-bit float B, G and R channels alone, stored without
// compression or with zip over one or 16 lines, decoded from its bytes: its data window
// in blue-green-red floats, bit for bit what the library's reader gives. None for any other
// EXR, and for bytes that do not decode whole here (a chunk out of place or cut short, data
// that does not inflate to its lines): the caller hands those to the library.
std::optional<cv::Mat> decode_plain_exr(std::string_view bytes);

// The same plain EXR read from the still into 8-bit blue-green-red, each value times 255
// rounded and held to 0..255: the bytes the image library's conversion makes of
// decode_plain_exr's floats, without ever holding the whole picture as floats. None
// wherever decode_plain_exr would give none.
std::optional<cv::Mat> read_plain_exr_8bit(const still_header::Still& still);

// The pixel aspect ratio an EXR's first header declares; none for what is no EXR.
std::optional<float> exr_pixel_aspect(const std::filesystem::path& path);

// What OpenEXR's own header reading makes of the still: every part's header read as the
// library reads it (an attribute given twice, or with a size field that is not its
// type's, counts as the library counts it), the first part's windows, channels and pixel
// aspect, and what the library holds while it reads: every part's chunk offset table and
// its line or tile buffers of every channel. FrameReadError naming the file when the
// library refuses the header, or a part beyond the first declares a window beyond
// still_header::MAX_SIDE on a side.
still_header::Declared measure_exr(const still_header::Still& still);

// The layer that holds the picture among an EXR's channel names: "" for the unnamed
// R, G, B or Y channels; otherwise the one layer holding R, G and B (or Y) whose last name
// is beauty, combined or rgba (any case), or the only such layer. None when no layer or
// more than one fits; `layers` then receives every layer holding R, G and B (or Y).
std::optional<std::string> picture_layer(const std::set<std::string>& channels, std::set<std::string>* layers);

// Lets the OpenEXR library (its own reads and writes, and the image library's, which goes
// through it) compress and decompress a file's chunks on `threads` threads of its pool, at
// least the count already set: the files are the same whatever the count.
void use_exr_threads(int threads);

// What an EXR header says its values mean beyond their channels: the primaries and white
// (without `chromaticities` a reader takes Rec. 709), the white the picture was balanced
// to, the luminance of its white in candela per square metre, and the ACES container
// flag. A field the header does not hold stays none.
struct ExrColour {
    std::optional<std::array<float, 8>> chromaticities;  // red, green, blue, white: x then y of each
    std::optional<std::array<float, 2>> adopted_neutral;  // x, y
    std::optional<float> white_luminance;
    std::optional<int> aces_container_flag;
    bool operator==(const ExrColour&) const = default;
};

// Where an EXR's pixels lie: the data window's top-left corner and the display window
// (inclusive corners, as the format stores them).
struct ExrPlacement {
    int data_x = 0, data_y = 0;
    int display_x_min = 0, display_y_min = 0, display_x_max = -1, display_y_max = -1;
    bool operator==(const ExrPlacement&) const = default;
};

// The colour attributes of the still's first header; all none for what is no EXR or
// cannot be read.
ExrColour exr_colour(const std::filesystem::path& path);

// What encode_exr writes into the header beside the channels and compression.
struct ExrHeaderFields {
    float pixel_aspect = 1.0f;
    ExrColour colour{};
    // None: the picture is both windows, from (0, 0).
    std::optional<ExrPlacement> placement{};
};

// `image` (one channel, three in blue-green-red order, or four with alpha; 32-bit float, or
// with `half` the half values cv::convertFp16 rounds them to, typed CV_16F) as
// the bytes of a scanline OpenEXR file, laid out exactly as the image library's writer lays
// it out (its header, its channels R, G, B or Y and A, its chunks), with half or 32-bit
// float channels, OpenEXR's `compression` code and the header's pixel aspect ratio. Made in
// memory, so that a writer completes the header before anything reaches the disk. None
// when the library declines the picture or its channels are none of those. With `fields`
// the header also carries the colour attributes given and places the picture as given.
std::optional<std::string> encode_exr(const cv::Mat& image, bool half, int compression, float pixel_aspect);
std::optional<std::string> encode_exr(const cv::Mat& image, bool half, int compression, const ExrHeaderFields& fields);

// The part `part` of an 8-bit PNG still of grey, RGB or RGBA samples stored without
// interlacing, a palette or a transparency chunk, with the pixels the image library gives
// for the whole still under cv::IMREAD_UNCHANGED (grey as one channel, blue-green-red,
// alpha fourth). Its rows are decoded one after another and the decode stops at the
// part's last row, so the rows below the part are neither read from the file nor
// inflated. `part` lies within the picture the header declares. None for any other PNG
// (the caller decodes it whole); FrameReadError naming the file when it does not decode.
std::optional<cv::Mat> read_png_part(const still_header::Still& still, const cv::Rect& part);

// A whole 8-bit PNG still of grey or RGB samples stored without interlacing, a palette,
// a transparency chunk or Exif data, decoded from its bytes into the pixels the image
// library's cv::imdecode gives for them under `flags` (cv::IMREAD_UNCHANGED, or any of
// IMREAD_COLOR, IMREAD_ANYDEPTH, IMREAD_ANYCOLOR and IMREAD_IGNORE_ORIENTATION but an RGB
// still read as grey): blue-green-red, grey as one channel or repeated in three. The
// samples are inflated in one call, several times faster than the library's stream. None
// for any other PNG or flags, and for bytes that do not decode whole here (a checksum that
// does not match, too little or too much data, a filter that does not exist): the caller
// hands those to the image library, which says what is wrong, or reads them as it always did.
std::optional<cv::Mat> decode_plain_png(std::string_view bytes, int flags);

// The TIFF still's first image, turned upright as its orientation says, its samples as
// the format defines them: min-is-white grey turned over, unassociated alpha premultiplied
// at every depth, 16-bit CMYK as the RGB its inks leave, 32-bit unsigned integers (display
// codes, as at 8 and 16 bits) as 16-bit codes, 16- and 64-bit floats as 32-bit float, 2- and
// 4-bit grey as 8 bits. None for the kinds left to
// the image library (palette, bilevel, YCbCr, CIE L*a*b*, 8-bit CMYK, signed integers),
// whose refusal still_reader words by tiff_sample_kind(); FrameReadError naming the file
// and the kind for float min-is-white grey, which has no full scale to turn it over by.
// Decoded from the still opened and measured once, with libtiff held to the memory a
// decode may take (still_header::decode_room).
std::optional<cv::Mat> read_tiff(const still_header::Still& still);
std::optional<cv::Mat> read_tiff(const std::filesystem::path& path);

// The kind of the TIFF still's samples in words ("16-bit float RGB", "8-bit unsigned
// integer YCbCr"), for a refusal of what does not decode; empty when libtiff does not
// open it.
std::string tiff_sample_kind(const still_header::Still& still);

// The ICC profile (tag 34675) the TIFF still's first directory holds, as its bytes; none
// when it holds none or libtiff does not open it.
std::optional<std::string> tiff_icc_profile(const still_header::Still& still);

// What libtiff makes of the still's first directory: the fields it decodes by (a tag given
// twice counts as libtiff counts it), every sample of a pixel, and its tile or strip
// buffer. FrameReadError naming the file when libtiff refuses the header.
still_header::Declared measure_tiff(const still_header::Still& still);

}  // namespace tsy::plate_codecs
