#pragma once
// The clip's two working sequences made from its source stills: a lossless 8-bit PNG
// master that the engines read, and a JPEG mirror of the master that the viewer shows.
// Whatever the stills are (8 or 16 bits, float, grey, with alpha), the master is 8-bit
// BGR. Frames are written under a temporary name and renamed into place, so a stopped
// recode never leaves a half-written frame; a second run reuses the frames the first one
// finished.
//
// The folders are passed in by the caller (the clip layout spells them); the frame
// files are named frame_file_name(number, ext), numbered from frame_number_start in the
// order of the source names given, else in the frame order of the source folder's plate
// sequence (plate_stills::choose_sequence). Stills are decoded as plate_stills reads them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/clip/import_recipe.h"

namespace tsy::jpeg_proxy {

// A still that exists but cannot be decoded.
class FrameReadError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "FrameReadError"; }
};

// A movie that FFmpeg cannot read or decode to frames.
class VideoDecodeError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "VideoDecodeError"; }
};

// (current, total), current counting from 0 up to total.
using ProgressFn = std::function<void(std::int64_t, std::int64_t)>;

// Written into a master folder by the movie extractor when it starts, removed when it
// finishes.
inline constexpr std::string_view VIDEO_EXTRACT_STARTED_MARKER = ".extract_started";
// The recipe the frames of a master folder were made with.
inline constexpr std::string_view MASTER_RECIPE_FILE = ".master_recipe.json";
inline constexpr int PROXY_JPEG_QUALITY = 90;
inline constexpr std::string_view PROXY_EXT = "jpg";
inline constexpr std::string_view MASTER_EXT = "png";

// "frame_1001.png": the number zero-padded to four digits.
std::string frame_file_name(std::int64_t number, std::string_view ext);

struct PngMasterOptions {
    std::filesystem::path clip_root;
    // Folder of the source stills.
    std::filesystem::path source;
    // Bare file names inside `source`, in frame order; none or empty: the folder's plate
    // sequence.
    std::optional<std::vector<std::string>> files;
    std::int64_t frame_number_start = 0;
    ProgressFn on_progress;
    const std::atomic<bool>* cancel_event = nullptr;
    // Where the master goes (required).
    std::filesystem::path master_dir;
    // The mirror beside it: a frame the master rewrites loses its stale mirror frame.
    std::optional<std::filesystem::path> proxy_dir;
    std::optional<import_recipe::ImportRecipe> recipe;  // none: the default recipe
    // A plate's frames must all hold the first frame's kind of sample (integer display codes
    // or floats), judged by what each decodes to: ValueError naming the first other one.
    bool one_sample_kind = false;
    // Told the depth the first still decodes at, when it is decoded (not when its master
    // frame of an earlier run is kept), before any other frame is made.
    std::function<void(int)> on_first_depth;
};

// Makes or completes the master; master frames of earlier runs that are not part of the
// sequence are removed. Returns the number of master frames of the sequence present
// afterwards (fewer than the stills when cancelled). Raises ValueError for a file name
// that is not a bare name, for a source without stills and for a frame whose size is
// not the first frame's (naming it and both sizes), FrameReadError for a still that
// cannot be decoded, filesystem_error when a frame cannot be written.
std::int64_t ensure_png_master(const PngMasterOptions& options);

// The recipe the frames of `master_dir` were made with (its MASTER_RECIPE_FILE, as
// ensure_png_master wrote it); the default recipe when the folder holds none. Throws what
// json_state::read throws for one that cannot be read.
import_recipe::ImportRecipe master_recipe_of(const std::filesystem::path& master_dir);

struct JpegProxyOptions {
    std::filesystem::path clip_root;
    // The master folder; the mirror is always made from the master.
    std::filesystem::path source;
    // Where the mirror goes (required).
    std::filesystem::path proxy_dir;
    // Mirror frames take the master frames' names, which already carry the numbers.
    std::int64_t frame_number_start = 0;
    ProgressFn on_progress;
    const std::atomic<bool>* cancel_event = nullptr;
};

// Brings the mirror up to date with the master: missing or older mirror frames are
// made, mirror frames without a master frame removed. True when the mirror holds frames
// afterwards.
bool ensure_jpeg_proxy(const JpegProxyOptions& options);

// True when the master holds frames and the mirror is current (ensure_jpeg_proxy would
// change nothing).
bool proxy_ready(const std::filesystem::path& master_dir, const std::filesystem::path& proxy_dir);

// True when a movie extraction into the master folder began and did not finish.
bool video_master_interrupted(const std::filesystem::path& master_dir);

struct VideoMasterOptions {
    // The clip root: the video metadata record goes into its service folder.
    std::filesystem::path clip_root;
    std::filesystem::path movie;
    // Where the master goes (required).
    std::filesystem::path master_dir;
    // The mirror beside it, made from FFmpeg's frames as they are decoded and put in place
    // with them; none: no mirror is made.
    std::optional<std::filesystem::path> proxy_dir;
    // The number the first frame's name carries.
    std::int64_t frame_number_start = 1001;
    // (frames decoded, frames the movie holds), from 0.
    ProgressFn on_progress;
    const std::atomic<bool>* cancel_event = nullptr;
    // Told what the user must know about the frames made (a frame that could not be
    // decoded), once the extraction has finished.
    std::function<void(const std::string&)> on_warning;
};

// Extracts every frame of the movie's first video stream with FFmpeg into the master
// folder as 8-bit PNG frames named frame_file_name(n, "png"). The extraction leaves
// VIDEO_EXTRACT_STARTED_MARKER while it runs; once every frame is in place it writes the
// clip's video metadata record (width, height, fps, frame_count as decoded, source_probe:
// the movie probe) and the folder's done marker, and removes the started-marker. Frames
// of an earlier, stopped extraction are removed first, so a second run starts clean.
// Frames are decoded into a hidden staging folder and moved into the master only once
// FFmpeg has finished. With proxy_dir, each frame's mirror frame is made as soon as FFmpeg
// has written the frame, staged likewise, and takes its name right after the master frames
// take theirs, before the done marker; the mirror's earlier frames go with the master's,
// and a cancel or a failure leaves no mirror frame either. A frame FFmpeg cannot decode (damaged data) keeps its place: it
// holds a copy of the nearest decoded frame, and on_warning names it; where the lost
// frames cannot be told, on_warning says how many there are. Returns the number of frames; 0 when cancelled (the started-marker
// then stays). VideoDecodeError naming the movie when it cannot be probed or decoded, or
// decodes to no frame; filesystem_error naming the folder when the frames cannot be
// written (a full disk among others), the started-marker then staying for a later run.
std::int64_t extract_video_master(const VideoMasterOptions& options);

namespace detail {
// The name a frame is staged under while it is written: hidden, with neither a frame
// number nor a frame extension.
std::string staging_name(unsigned long counter);
bool is_staging_name(std::string_view name);
}  // namespace detail

}  // namespace tsy::jpeg_proxy
