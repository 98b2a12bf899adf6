#pragma once
// The one reader of stills in the program: every image a project, a plate or a received
// file holds is decoded here and nowhere else.
//
// A still is opened once (a regular file only, refused at once otherwise, without
// blocking), measured from its header by the format's own header reading
// (still_header::measure: libtiff's fields, OpenEXR's headers), refused when its decode
// would pass the bound (still_header::check), and decoded from that same open file: the
// formats' own libraries read the descriptor, FFmpeg reads a DPX from it as its input,
// and the image library decodes the bytes read from it. The buffers a decode fills are
// those the measure counted.
#include <filesystem>
#include <optional>

#include <opencv2/core.hpp>

namespace tsy::still_reader {

// The still as the image library decodes it under its read `flags` (cv::IMREAD_*): the
// same pixels cv::imread gives for a file it reads. FrameReadError naming the file when it
// is no regular file, its format is none of PNG, JPEG, TIFF, OpenEXR, DPX, BMP and WebP,
// its header declares a picture beyond the bound (or not of `clip_size` when that is
// given), or it does not decode; filesystem_error when it cannot be opened.
cv::Mat read(const std::filesystem::path& path, int flags, std::optional<cv::Size> clip_size = std::nullopt);

// As read(), for a caller that tells an undecodable still apart itself: what the measure
// refuses (a special file, a damaged header, a picture beyond the bound or not of
// `clip_size`) throws as read() does; a still the image library does not decode, or of a
// format the measure does not know, gives an empty picture, as cv::imread does.
cv::Mat read_or_empty(const std::filesystem::path& path, int flags, std::optional<cv::Size> clip_size = std::nullopt);

// The still as a compositing application reads it (plate_stills::read_plate_still):
// channels and depth as decoded, DPX by FFmpeg at 16 bits, OpenEXR and TIFF by their own
// libraries, an OpenEXR still in its display window. Errors as read() gives them.
// With `upright` false a DPX comes in as its lines are stored, its orientation field not
// applied.
cv::Mat read_plate(const std::filesystem::path& path, std::optional<cv::Size> clip_size = std::nullopt,
                   bool upright = true);

// The picture size the still's header declares, measured without decoding it (a FIFO
// refused at once). FrameReadError naming the file when it is no regular file, is damaged
// or is of no format the measure knows; filesystem_error when it cannot be opened.
cv::Size size_of(const std::filesystem::path& path);

}  // namespace tsy::still_reader
