#pragma once
// Plates as a facility delivers them as stills: which files of a folder make the plate's
// sequence, and how one still is decoded into the picture a compositing application shows.
//
// A sequence is the files of one name pattern with a frame number ("shot.1001.png",
// "shot_v2_0001.exr", "shot.0101.denoise.png": the last run of digits before the
// extension is the number, what stands before and after it is the pattern; the
// extension is no part of it, so a plate whose frames changed kind stays one), taken in
// number order, each number once: two files of one number (a JPEG preview beside its
// PNG plate) could each be the frame. Stills that carry no number (a reference frame, a
// thumbnail) are no part of it. A folder whose stills carry no number at all is taken
// whole, in name order.
//
// A still is decoded by the image library, except DPX, which FFmpeg decodes (at 16 bits,
// so 10- and 12-bit plates keep their steps), and OpenEXR and TIFF, which their formats'
// own libraries decode (plate_codecs); an OpenEXR still comes in its display window: the
// data window is placed in it, outside the data empty, overscan cut.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/plate_codecs.h"

namespace tsy::plate_stills {

// Extensions (lower case, with the dot) of the stills an import takes as plate frames:
// the frame extensions and ".dpx".
const std::set<std::string>& PLATE_EXTS();
// Whether the name's lower-cased extension is one of PLATE_EXTS.
bool is_plate_name(std::string_view name);
// The kinds taken, for messages: ".bmp, .dpx, .exr, ...".
std::string kinds_taken();

// A name read as a sequence frame: the pattern around the number and the number. A "-"
// right before the digits is a sign when it follows a "." or "_" or begins the name
// ("shot.-001" is frame -1).
struct FrameName {
    std::string prefix;  // "shot."
    std::string suffix;  // what follows the number before the extension: "", ".denoise"
    std::int64_t number = 0;
};
// None for a name without digits before its extension, or with more than 18 of them.
std::optional<FrameName> parse_frame_name(std::string_view name);

// One numbered pattern among the names.
struct Pattern {
    std::string example;               // its first frame's name
    std::vector<std::string> files;    // in number order
    std::vector<std::int64_t> numbers;  // ascending
};

// What makes the plate among a folder's still names.
struct SequenceChoice {
    // The plate's frames in frame order; empty when `patterns` holds more than one.
    std::vector<std::string> files;
    // Their numbers, when they form one numbered pattern; empty for unnumbered stills.
    std::vector<std::int64_t> numbers;
    // Stills that are no part of the plate, in name order.
    std::vector<std::string> left_out;
    // Every numbered pattern found, in the order of their first names.
    std::vector<Pattern> patterns;
    // Two files of the pattern carrying one number ("shot.1.png" and "shot.0001.png",
    // "shot.1001.png" and "shot.1001.jpg").
    std::optional<std::pair<std::string, std::string>> same_number;
};
SequenceChoice choose_sequence(const std::vector<std::string>& names);

// The regular files directly in `folder` (links followed) whose names pass
// is_plate_name, hidden names left out, in listing order. Empty when it cannot be listed.
std::vector<std::string> still_names(const std::filesystem::path& folder);
// Every other regular file of the folder (hidden names left out), for messages.
std::vector<std::string> other_names(const std::filesystem::path& folder);

// The data and display windows of an OpenEXR file's first part (inclusive corners, as the
// format stores them), read from its header alone.
struct Box {
    int x_min = 0, y_min = 0, x_max = -1, y_max = -1;
    int width() const { return x_max - x_min + 1; }
    int height() const { return y_max - y_min + 1; }
    bool operator==(const Box&) const = default;
};
struct ExrWindows {
    Box data;
    Box display;
};
// None when the file is no OpenEXR file or its header lacks either window.
std::optional<ExrWindows> exr_windows(const std::filesystem::path& path);

// `data` (the data window's pixels as the image library decodes them) placed in the
// display window: zero outside the data window, what lies outside the display cut off.
cv::Mat in_display_window(const cv::Mat& data, const ExrWindows& windows);

// The window a delivery made from the plate covers: its display window and its data
// window together (the smallest box holding both), so that an overscan beyond the display
// window is delivered with it. The display window itself for a plate whose data lies within.
Box delivery_window(const ExrWindows& windows);

// `data` (the data window's pixels) placed in delivery_window: zero where the data window
// does not reach.
cv::Mat in_delivery_window(const cv::Mat& data, const ExrWindows& windows);

// Whether a delivery of the plate covers more than its display window.
bool has_overscan(const ExrWindows& windows);

// A delivery's picture of the display window (`display`) inside the plate's own pixels
// around it: `around` (the plate over delivery_window, of the same type), its display
// window's pixels those of `display`. An empty `around` stands for zero everywhere
// (a matte, which holds nothing beyond the display window).
cv::Mat around_display(const cv::Mat& display, const cv::Mat& around, const ExrWindows& windows);

// Where the display window lies in a picture of delivery_window.
cv::Rect display_in_delivery(const ExrWindows& windows);

// The still at `path` as a compositing application reads it, channels and depth as
// decoded (IMREAD_UNCHANGED). FrameReadError (jpeg_proxy's) naming the file when it
// cannot be decoded, and before any decode when its header declares a picture beyond
// the bound (still_header::check).
cv::Mat read_plate_still(const std::filesystem::path& path);

// The still as a master made by `recipe` holds it: with its orientation ORIENTATION_AS_STORED
// a DPX comes in as its lines are stored, whatever its orientation field says; with its
// icc_profile PROFILE_AS_STORED a profile's values come in as stored. Refusals as
// read_plate_still's.
cv::Mat read_plate_still(const std::filesystem::path& path, const import_recipe::ImportRecipe& recipe);

// The still over the window its delivery covers, read as a master of `recipe` holds it: an
// OpenEXR still in delivery_window (its overscan beside its display window); any other as
// read_plate_still gives it.
cv::Mat read_plate_still_for_delivery(const std::filesystem::path& path, const import_recipe::ImportRecipe& recipe);

// The descriptor of each image element a DPX's header declares (at most eight), in words
// ("RGB", "alpha"); empty for a still that is no DPX or is cut short.
std::vector<std::string> dpx_elements(const still_header::Still& still);

// FrameReadError naming the file and its elements when a DPX holds a second picture (an
// element of colour or luminance beyond the first: the other eye), which a clip of one
// picture would drop; an element of alpha or depth beside the picture passes (said by
// fields_not_taken).
void refuse_other_pictures(const still_header::Still& still);

// The pixel aspect ratio the still declares (an OpenEXR or DPX header's); 1 for every other
// kind, and for a file that cannot be read.
float pixel_aspect(const std::filesystem::path& path);

// What a plate's header says its pixels mean beyond their samples, read once from its
// first still so that every delivery writes its header from it: the pixel aspect, an
// OpenEXR plate's colour attributes and its windows.
struct PlateHeader {
    float pixel_aspect = 1.0f;
    plate_codecs::ExrColour colour{};
    std::optional<ExrWindows> windows{};  // an OpenEXR plate's
};
PlateHeader plate_header(const std::filesystem::path& still);

// What the header of a delivered frame (of size `frame`) says from the plate's: its pixel
// aspect, its colour attributes and where the frame lies. A frame of the plate's own pixels
// (`plate_pixels`: neither a crop nor a resize of them) that is its delivery_window lies
// there, with the plate's display window; one that is the display window lies at the display
// window's own place (a plate whose windows lie away from the origin stays where it lay).
// Any other frame, and every frame of a plate without windows, lies at the origin.
plate_codecs::ExrHeaderFields delivery_header(const PlateHeader& header, cv::Size frame, bool plate_pixels = true);

// Whether a delivery's header says nothing beyond what every frame says of itself: a pixel
// aspect of 1, no colour attributes, the frame at the origin.
bool says_nothing(const plate_codecs::ExrHeaderFields& fields, cv::Size frame);

// What the still's header says of its pixels that its master takes other than as stored,
// or does not take, each in words naming the file, for the import's warnings: an ICC
// profile (JPEG, PNG, TIFF), applied by its description, or not applied and why, so the
// values come in as stored rather than converted to sRGB; a DPX's image elements beyond
// the first (alpha, depth), which are left out. Read as a master of `recipe` reads it.
// Empty when it says nothing of the kind or cannot be read. Never throws.
std::vector<std::string> fields_not_taken(const std::filesystem::path& still,
                                          const import_recipe::ImportRecipe& recipe = {});

// The factor that brings a plate still's values to 0..1 as the master was made from them:
// 1/255 for 8 bits, 1/65535 for 16, 1 for float.
double unit_scale(int depth);

// The encoding a delivery in the plate's own values holds when the plate's stills are DPX
// whose header says their code values are logarithmic (a transfer of printing density or
// logarithmic in the first image element).
inline constexpr std::string_view ENCODING_LOG = "log";

// Whether the still at `path` is a DPX whose first image element says a logarithmic
// transfer. Only the file's magic number and that element's transfer byte are read; a
// file that is no DPX, is cut short, cannot be opened or is no regular file (refused
// without waiting on it) says no. Never throws.
bool log_encoded(const std::filesystem::path& path);

// A code value of the master (0..1) back to the plate's scale through the transfer the
// master was made with ("srgb": the inverse of the sRGB curve; any other: as it is).
float decode_master_value(float code, const std::string& float_transfer);

// The pixels of `plate` (float channels) of which a channel is NaN or infinite.
std::int64_t non_finite_pixels(const cv::Mat& plate);

// A picture an engine made from the master (three float channels, the master's code
// values in 0..1) in the plate's own values: wherever `may_keep` allows (empty: everywhere;
// else 8-bit, non-zero) and the engine gave back `master` (three channels, 8-bit codes or
// float codes / 255, in the same channel order) unchanged, the plate's own pixel (`plate`,
// three float channels in 0..1 scale, highlights above 1 kept); everywhere else the
// engine's value decoded through the master's transfer.
cv::Mat in_plate_values(const cv::Mat& made, const cv::Mat& master, const cv::Mat& plate, const cv::Mat& may_keep,
                        const std::string& float_transfer);

}  // namespace tsy::plate_stills
