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
#include <string>

#include <opencv2/core.hpp>

namespace tsy::still_reader {

// The still as the image library decodes it under its read `flags` (cv::IMREAD_*): the
// same pixels cv::imread gives for a file it reads. FrameReadError naming the file when it
// is no regular file, its format is none of PNG, JPEG, TIFF, OpenEXR, DPX, BMP and WebP,
// its header declares a picture beyond the bound (or not of `clip_size` when that is
// given), or it does not decode; filesystem_error when it cannot be opened.
cv::Mat read(const std::filesystem::path& path, int flags, std::optional<cv::Size> clip_size = std::nullopt);

// As read(), the picture cut to the part of `part` that lies within it (a copy of its own),
// and the whole picture's size in `whole`. Under cv::IMREAD_UNCHANGED a PNG of the kinds
// plate_codecs::read_png_part reads is decoded only down to the part's last row; any other
// still is decoded whole and cut. Errors as read()'s.
cv::Mat read_part(const std::filesystem::path& path, int flags, const cv::Rect& part, cv::Size& whole);

// As read(), for a caller that tells an undecodable still apart itself: what the measure
// refuses (a special file, a damaged header, a picture beyond the bound or not of
// `clip_size`) throws as read() does; a still the image library does not decode, or of a
// format the measure does not know, gives an empty picture, as cv::imread does.
cv::Mat read_or_empty(const std::filesystem::path& path, int flags, std::optional<cv::Size> clip_size = std::nullopt);

// As read_or_empty(), for the file `name` of the open folder `folder_fd` (a folder the job
// holds), opened there without following a link at the name (still_header::Still's held
// form); `shown` names it in messages.
cv::Mat read_or_empty(int folder_fd, const std::string& name, const std::filesystem::path& shown, int flags,
                      std::optional<cv::Size> clip_size = std::nullopt);

// How a plate still is read, as the master it stands behind was made (import_recipe).
struct PlateRules {
    // A DPX turned upright as its orientation field says; false: as its lines are stored.
    bool upright = true;
    // A JPEG's, PNG's or TIFF's ICC profile applied (still_profile); false: values as stored.
    bool apply_profile = true;
    // An OpenEXR still over the window its delivery covers (plate_stills::delivery_window);
    // false: in its display window, as the master holds it.
    bool delivery_window = false;
};

// What a plate still's read did with the ICC profile it carries.
struct ProfileRead {
    bool carried = false;     // the still carries one
    bool applied = false;
    std::string description;  // the profile's own name; empty when it has none or cannot be read
    std::string why_not;      // of one not applied: why (empty when the rules kept it as stored)
};

// The still as a compositing application reads it (plate_stills::read_plate_still):
// channels and depth as decoded, DPX by FFmpeg at 16 bits, OpenEXR and TIFF by their own
// libraries, an OpenEXR still in its display window, an ICC profile applied, read by
// `rules`. Errors as read() gives them; a DPX of a second picture element (another eye)
// is refused naming its elements, as a stereo OpenEXR is refused naming its views. With
// `profile`, what became of the still's ICC profile.
cv::Mat read_plate(const std::filesystem::path& path, std::optional<cv::Size> clip_size = std::nullopt,
                   const PlateRules& rules = {}, ProfileRead* profile = nullptr);

// The picture size the still's header declares, measured without decoding it (a FIFO
// refused at once). FrameReadError naming the file when it is no regular file, is damaged
// or is of no format the measure knows; filesystem_error when it cannot be opened.
cv::Size size_of(const std::filesystem::path& path);

}  // namespace tsy::still_reader
