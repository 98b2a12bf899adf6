#pragma once
// Frame files on disk: the bit depth a PNG declares in its header, the marker that vouches
// for a whole folder of 8-bit PNGs (so that readers need not open every frame), and the
// done marker a frame writer leaves once a folder's frames are complete.
//
// The PNG8 contract marker is ".png8_contract.json" in the frame folder:
// {"bit_depth": 8, "png_count": N}. It is valid while the folder holds exactly N PNG files;
// any writer that adds or replaces frames removes or rewrites it.
// The done marker is the empty file ".frames_done" in the frame folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/plate_codecs.h"

namespace tsy::frame_io {

inline constexpr std::string_view PNG8_CONTRACT_MARKER = ".png8_contract.json";
inline constexpr std::string_view DONE_MARKER = ".frames_done";

// The image in the file at `path`, decoded by the image library with its read `flags`
// (cv::IMREAD_UNCHANGED keeps the file's channel count and bit depth; channels come in
// blue-green-red order, alpha fourth). None when the file is missing, is no regular file,
// cannot be opened or does not decode, and when its header declares a picture beyond the
// bound of still_header::check (logged as a warning naming it); never throws for the
// file's content. A job's refusal of a link out of its project (clip_guard::OutsideProject)
// is raised, never taken for a missing file.
std::optional<cv::Mat> read_cv_image(const std::string& path, int flags);

// A mask file as one 8-bit channel, 0 background; none when the file is missing or does
// not decode. The conversions are this reader's own, so that every mask reader agrees:
// 8-bit grey passes unchanged; 16-bit keeps its high byte; floating point is clipped to
// 0..1 and scaled to 0..255 (rounded); colour takes the brightest channel of each pixel;
// with an alpha channel that is not fully opaque everywhere, the alpha channel is the mask.
std::optional<cv::Mat> read_mask_u8(const std::string& path);

// A matte frame (an alpha) as one channel at its own depth (8 or 16 bit as stored; the
// first channel of a file with more); none when the file is missing or does not decode.
std::optional<cv::Mat> read_mask_frame(const std::string& path);

// An image frame with its own depth (8-bit, 16-bit or floating point as stored): grey
// stays one channel, colour comes as three channels in blue-green-red order (an alpha
// channel is dropped). None when the file is missing or does not decode.
std::optional<cv::Mat> read_image_frame(const std::string& path);
// The same, cut to the part of `part` that lies within the picture (still_reader::read_part:
// a PNG is decoded only down to the part's last row), the whole picture's size in `whole`.
std::optional<cv::Mat> read_image_frame_part(const std::string& path, const cv::Rect& part, cv::Size& whole);

// The bit depth per channel (1, 2, 4, 8 or 16) from the file's IHDR chunk; only the first
// 25 bytes are read. filesystem_error when the file cannot be opened; ValueError naming the
// file when it is not a PNG (wrong signature, no IHDR chunk first, short file) or not a
// regular file at all (a FIFO, a device), refused without waiting.
int png_file_bit_depth(const std::filesystem::path& path);

// (height, width) of a PNG frame read from its IHDR chunk alone, without decoding it; none
// for any other format, a file that is missing, short or not a PNG, so that the caller
// decodes the frame instead. Never throws.
std::optional<std::pair<int, int>> probe_image_size(const std::string& path);

// True when `folder` holds a readable marker that records bit depth 8 and exactly
// `png_count` PNG files. A missing, unreadable or different marker gives false; never throws
// for the marker's content.
bool png8_contract_marker_valid(const std::filesystem::path& folder, std::int64_t png_count);

// Writes the marker for `png_count` PNG files, replacing it atomically; the caller vouches
// that every one of them is 8-bit. filesystem_error when it cannot be written.
void write_png8_contract_marker(const std::filesystem::path& folder, std::int64_t png_count);

// Removes the marker (nothing happens when there is none).
void clear_png8_contract_marker(const std::filesystem::path& folder);

// Writes `image` as a 32-bit float OpenEXR file at `path` (channels as given: one, three
// in blue-green-red order, or four with alpha), through a temporary name in the same
// folder renamed into place, so a reader never meets half a frame. Other depths are
// converted to 32-bit float without scaling. True once the file is in place; false when
// the image is empty or the codec declines it; filesystem_error when the folder cannot
// be written, or when the codec failed on a disk without room for the frame ("No space
// left on device").
bool write_exr(const std::string& path, const cv::Mat& image);
// The same, the file and its rename left to the system to flush: for a writer whose run
// flushes the folder in one batch (durable::flush_folders) before anything relies on the
// frames.
bool write_exr_unflushed(const std::string& path, const cv::Mat& image);

// Adds a text attribute (OpenEXR type "string") to the header of the single-part scanline
// OpenEXR file at `path`, which the image library's writer cannot do, so that a reader of
// the file learns what its values are (a delivery's colour encoding). The chunk offsets
// are moved along with the header. An attribute of that name already there is left as it
// is. False when the file is no such OpenEXR file (tiled, multi-part, deep, unreadable or
// damaged); filesystem_error when it cannot be written back. `durable` as write_exr's.
bool add_exr_string_attribute(const std::filesystem::path& path, const std::string& name, const std::string& value,
                              bool durable = true);

// The text attribute of a delivered frame's header that names its colour's encoding
// ("linear", "srgb", "log"), as the run record's plate_encoding does.
inline constexpr std::string_view PLATE_ENCODING_ATTRIBUTE = "plate_encoding";

// How write_exr_frame lays out an OpenEXR frame: half or 32-bit float channels, OpenEXR's
// compression code (the image library's names for them have the same values; ZIP is its
// default), the pixel aspect ratio the header declares, and text attributes added to the
// header after its own, in the order given (as add_exr_string_attribute adds them).
struct ExrFrameLayout {
    bool half = false;
    int compression = 3;
    float pixel_aspect = 1.0f;
    std::vector<std::pair<std::string, std::string>> text;
    // What the plate's header says its values mean, carried into the frame's header.
    plate_codecs::ExrColour colour{};
    // Where the picture lies; none: both windows are the picture, from (0, 0).
    std::optional<plate_codecs::ExrPlacement> placement{};
    // False: the file and its rename are left to the system to flush, for a writer that
    // flushes the folder (atomic_io::flush_folder) before it relies on them.
    bool durable = true;
};

// Writes `image` (one channel, three in blue-green-red order, or four with alpha; other
// depths converted to 32-bit float without scaling, but for half values, typed CV_16F, of
// a half layout, written as they are) as a scanline OpenEXR file at `path`,
// its header complete from the first write: the bytes are those of the image library's
// writer with the pixel aspect set and each text attribute added afterwards, made in
// memory and written once through a temporary name renamed into place. True once the file
// is in place; false when the image is empty or the codec declines it; filesystem_error
// when the folder cannot be written.
bool write_exr_frame(const std::filesystem::path& path, const cv::Mat& image, const ExrFrameLayout& layout);

// Sets the pixel aspect ratio the header of the OpenEXR file at `path` declares (its
// "pixelAspectRatio", which every such file holds), in place: nothing else of the file
// moves, so it serves every kind of OpenEXR file. False when the file is no OpenEXR file
// or its header lacks the attribute; filesystem_error when it cannot be written back.
bool set_exr_pixel_aspect(const std::filesystem::path& path, float aspect);

// The text attribute `name` of an OpenEXR file's (first) header; none when the file is no
// OpenEXR file or has no such text attribute.
std::optional<std::string> exr_string_attribute(const std::filesystem::path& path, const std::string& name);

// Whether the folder carries the done marker.
bool has_done_marker(const std::filesystem::path& folder);
// Leaves the done marker in `folder` (which must exist); filesystem_error otherwise.
void write_done_marker(const std::filesystem::path& folder);
// Removes the done marker (nothing happens when there is none).
void clear_done_marker(const std::filesystem::path& folder);

}  // namespace tsy::frame_io
