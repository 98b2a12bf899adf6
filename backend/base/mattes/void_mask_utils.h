#pragma once
// The quad mask of an object-removal run: one grey level per pixel saying what happens to
// it. The run's mask builder writes these levels and the removal engine reads them back,
// so both take them from here. A movie codec moves levels a little, so a read-back value
// is snapped to the nearest level rather than compared exactly.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"

namespace tsy::void_mask_utils {

// The object itself: removed and filled.
inline constexpr std::uint8_t QUAD_REMOVE = 0;
// Where the object and the area it affects overlap: removed and filled.
inline constexpr std::uint8_t QUAD_OVERLAP = 63;
// What the object affects (its shadow, its reflection): rebuilt as well.
inline constexpr std::uint8_t QUAD_AFFECTED = 127;
// Everything else: left exactly as it is.
inline constexpr std::uint8_t QUAD_KEEP = 255;

// The level nearest to a read-back grey value; a value halfway between two levels takes
// the lower one, which fills rather than keeps.
std::uint8_t quad_level(std::uint8_t value);

// True for the levels whose pixels the engine replaces.
inline bool is_hole_level(std::uint8_t level) { return level != QUAD_KEEP; }

// Every pixel of an 8-bit single-channel quad mask snapped to its level.
cv::Mat snap_quad_levels(const cv::Mat& grey);

// 255 where the quad mask (8-bit, single channel, any grey values) asks for a fill,
// 0 elsewhere.
cv::Mat hole_from_quad(const cv::Mat& grey);

// --- Mask frames and delivered frames ----------------------------------------------------

// The frame number a mask file's name carries: the last run of digits in its stem
// ("mask_1005.png", "1005.png", "layer.1005.png"); none for a name without digits.
std::optional<std::int64_t> _mask_frame_index(const std::filesystem::path& file);

// The mask PNGs of `masks_dir` (regular files ending in ".png" in any case, hidden names
// left out) in frame order: numbered names by their number, then names without a number in
// natural order. With a range (first and last array index, both included) a numbered mask
// counts only when its number, turned into an array index against `start_frame`, lies in
// the range; a mask without a number always counts. A folder that cannot be listed raises.
std::vector<std::filesystem::path> _list_sorted_mask_frames(
    const std::filesystem::path& masks_dir,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& frame_range = std::nullopt,
    std::int64_t start_frame = 0);

// The frames a pass delivered into `folder`: its EXR files (".exr" in any case, hidden names
// left out), sorted by name. A folder that cannot be listed raises.
std::vector<std::filesystem::path> result_frames(const std::filesystem::path& folder);

// --- The run's two input movies ----------------------------------------------------------
// Both are H.264 in an MP4 file through libx264rgb at -qp 0: RGB kept without loss, so the
// plate's colours and the mask's levels reach the engine exactly. FFmpeg always runs with
// an argument vector and standard input on the null device; each movie is written under a
// temporary name beside the target and renamed into place.

using PixelRect = std::array<std::int64_t, 4>;          // x, y, width, height
// How far a movie build is: (done, total), the frames prepared and the frames encoded,
// so `total` is twice the frame count: the encoder takes each frame as it is handed over,
// so a frame handed over counts as prepared and those before it as encoded, and the movie
// in place as all done. Called on the building thread; what it raises (a cancellation)
// ends the build, FFmpeg included, and goes on to the caller.
using MovieProgress = std::function<void(std::int64_t done, std::int64_t total)>;
using FrameSize = std::pair<std::int64_t, std::int64_t>;  // width, height

// `img` cut to `crop` (when given; a crop that does not fit the frame is refused naming
// `file`) and then resized to `size` (when given) with `interpolation`.
cv::Mat cut_and_scale(const cv::Mat& img, const std::optional<PixelRect>& crop, const std::optional<FrameSize>& size,
                      int interpolation, const std::filesystem::path& file);
using Rect = std::array<double, 4>;                       // x1, y1, x2, y2 normalised to the frame
using FrameRange = std::pair<std::int64_t, std::int64_t>;

// The plate frames of a folder in frame order: its LDR frames (".png", ".jpg", ".jpeg" in any
// case) when it holds any, else its EXR frames; regular, not hidden files, by their frame
// number, then by natural name for names without one. A folder that cannot be listed raises.
std::vector<std::filesystem::path> _list_sorted_frames(const std::filesystem::path& folder);

struct PlateFromVideoOptions {
    std::int64_t fps = 12;
    std::optional<FrameRange> frame_range = std::nullopt;  // 0-based, inclusive; none: every frame
};

// The plate movie from a movie file: its frames (those of the range only) at `fps`.
void build_plate_mp4_from_video(const std::filesystem::path& source, const std::filesystem::path& target,
                                const PlateFromVideoOptions& options);

struct PlateFromFramesOptions {
    std::int64_t fps = 12;
    std::vector<std::filesystem::path> frame_paths{};  // exactly these frames, in this order
    std::optional<PixelRect> crop_box = std::nullopt;  // cut from every frame first
    std::optional<FrameSize> target_size = std::nullopt;  // then scaled to this size
    bool rgb_lossless = true;  // false: libx264 at its default quality, 4:2:0
    MovieProgress on_progress{};
    int packings = 1;  // movies packed at once, this one among them: their frame pools share the cores
};

// The plate movie from frame files (8- or 16-bit PNG, JPEG, EXR clamped to 0..1). No frames,
// a frame that cannot be read, or frames of different sizes: ValueError naming the file.
void build_plate_mp4_from_frames(const std::filesystem::path& folder, const std::filesystem::path& target,
                                 const PlateFromFramesOptions& options);

// The region to remove on one frame, from the mask file and its mask (8-bit, 255 inside).
using RemovalMask = std::function<cv::Mat(const std::filesystem::path& mask_path, const cv::Mat& mask)>;

struct QuadmaskOptions {
    std::vector<std::filesystem::path> mask_frames{};  // one mask per frame, in order
    std::int64_t dilate_px = 0;                        // the halo without rectangles
    std::int64_t fps = 12;
    std::optional<FrameRange> frame_range = std::nullopt;  // informational: the frames are given
    std::optional<PixelRect> crop_box = std::nullopt;
    std::optional<FrameSize> target_size = std::nullopt;
    std::optional<std::vector<Rect>> effect_rects_norm = std::nullopt;              // on every frame
    std::optional<std::vector<std::vector<Rect>>> effect_rects_per_frame = std::nullopt;  // per mask frame
    std::int64_t grid_block = 16;
    std::int64_t start_frame = 0;
    RemovalMask removal_mask{};  // empty: the mask itself is removed
    MovieProgress on_progress{};
    int packings = 1;  // movies packed at once, this one among them: their frame pools share the cores
};

// `binary` (non-zero where set) grown by `px` pixels, 255 in the grown region: what a
// dilation by an elliptic kernel of 2 px + 1 gives. A halo wider than the frame's diagonal
// reaches every pixel it can, so the width counts only up to there, and a wide halo is
// measured by distance, at a cost that does not grow with it. 0 gives the set pixels
// themselves; a negative width is a ValueError naming `what`.
cv::Mat grow_halo(const cv::Mat& binary, std::int64_t px, const std::string& what);

// A quad-mask movie with no pixel to remove on any frame asks the engine for nothing: the
// encoder refuses it with this error.
class NothingToRemove : public ValueError {
public:
    using ValueError::ValueError;
};

// One quad-mask frame at the mask's own size: QUAD_REMOVE on the removal region,
// QUAD_AFFECTED on the affected region (the frame's rectangles, else a `dilate_px` halo
// around the removal region, nothing for 0), QUAD_OVERLAP where the two meet, QUAD_KEEP
// elsewhere. Exposed for tests.
cv::Mat quadmask_levels(const cv::Mat& removal, const std::vector<Rect>& rects, std::int64_t dilate_px);

// The affected region of a quad-mask frame widened to whole blocks of `block` pixels: a
// block that holds any affected or removed pixel becomes affected (removed pixels stay
// removed, and keep their overlap). Block 1 or less changes nothing.
cv::Mat snap_to_grid(const cv::Mat& quad, std::int64_t block);

// The quad-mask movie: each mask frame made into its levels, cut to the crop box, scaled
// by the nearest pixel to the target size and snapped to the grid. The rectangles of a
// frame are its entry of effect_rects_per_frame when given, else effect_rects_norm.
// NothingToRemove, and no movie, when no frame keeps a pixel to remove after the cut.
void build_quadmask_mp4_from_sam3_masks(const std::filesystem::path& masks_dir, const std::filesystem::path& target,
                                        const QuadmaskOptions& options);

// --- The run's preview -------------------------------------------------------------------

class PreviewAhead;

struct PreviewOptions {
    // Where the delivered frames sit on the plate; none: they cover the whole plate.
    std::optional<PixelRect> crop_box = std::nullopt;
    std::int64_t first = 0;        // disk number of the first delivered frame
    std::int64_t last = 0;         // disk number of the last delivered frame
    std::int64_t start_frame = 0;  // disk number of the plate's first frame
    std::function<void(std::int64_t done, std::int64_t total)> on_progress{};
    std::function<bool()> should_cancel{};  // true: stop before the next frame
    // Previews made while the frames were being delivered, with these same options: a
    // frame it made from the very file delivered now, and the same plate frame, is not
    // made again.
    const PreviewAhead* ahead = nullptr;
};

// JPEG frames of the plate with the delivered patch in place, one per delivered frame from
// `first` to `last`, written into `preview_dir` under the delivered frame's name with the
// extension ".jpg" (each under a temporary name, then renamed, and left to the system to
// flush: the caller flushes the folder in one batch before it relies on them). The delivered frames (EXR,
// values 0..1) are scaled to the crop box, or to the whole plate without one. The plate
// frame of disk number n is the plate folder's frame n - start_frame. The frames are made
// on a pool of FRAME_RECODE workers, as many as the plate's frames fit in memory, the same
// bytes as one by one. Reports (done, total) in frame order after each frame, starting with
// (0, total); stops early when should_cancel (asked on the calling thread) answers true.
// Answers the number of frames written. A delivered or plate frame that is missing or
// cannot be read, or a write that fails: ValueError naming the file.
std::int64_t publish_preview(const std::filesystem::path& plate_dir, const std::filesystem::path& delivery_dir,
                             const std::filesystem::path& preview_dir, const PreviewOptions& options);

// The run's previews made while its engine still delivers the frames: frame n's as soon as
// its delivered file (`delivered_name(n)` in the delivery folder, which the engine renames
// into place whole) is there, on threads of the lowest priority, so that they take only the
// cores the engine leaves idle. publish_preview, given this, makes only the frames whose
// delivered file is not the one previewed here (a later pass or a rerun wrote another).
// Nothing here fails the run: a frame that cannot be made is left to publish_preview, which
// names what is wrong with it. Under a pids or memory group limit nothing is made ahead:
// its threads and frames would take room the engine's pools were sized without. The
// options' callbacks are not used.
class PreviewAhead {
public:
    PreviewAhead(std::filesystem::path plate_dir, std::filesystem::path delivery_dir,
                 std::filesystem::path preview_dir, PreviewOptions options,
                 std::function<std::string(std::int64_t)> delivered_name);
    ~PreviewAhead();
    PreviewAhead(const PreviewAhead&) = delete;
    PreviewAhead& operator=(const PreviewAhead&) = delete;

    // No further frame is begun; those being made are finished. Idempotent.
    void stop();
    // Whether the preview of `delivered` over `plate` was made here from the file that is
    // at `delivered` now.
    bool made(const std::filesystem::path& delivered, const std::filesystem::path& plate) const;
    // How many previews were made here (after stop, all of them).
    std::int64_t count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsy::void_mask_utils
