#pragma once
// The frames of an Edge Fix run: plate and alpha frames paired by the numbers their files
// carry, and the readers that turn one frame file into float pixels.
//
// Frame numbers are the numbers in the file names (1001 for a clip that starts there);
// positions are 0-based places in the plate frames sorted by number. The two never mix.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/mattes/soft_matte.h"

namespace tsy::bordergrow {

// One frame of a run: the number both files carry, the alpha file and the plate file. For a
// Soft source the alpha file is the Soft's own frame, which the run reads through the
// soft-matte module rather than as a file of its own.
struct FramePair {
    std::int64_t frame_number = 0;
    std::filesystem::path alpha_path;
    std::filesystem::path plate_path;
    bool operator==(const FramePair&) const = default;
};

// The alpha input of a run: a folder of alpha frame files, or a layer's Soft.
using AlphaSource = std::variant<std::filesystem::path, soft_matte::SoftSource>;

// (in, out): plate positions, both ends included. A fractional end is truncated toward
// zero; NaN or an infinite end raises ValueError.
using FrameRange = std::pair<double, double>;

// The frames that the plate folder and the alpha input have in common, in ascending
// order of frame number. Plate frames are the folder's PNG and JPEG files, alpha frames in
// a folder its PNG files only; a Soft gives its frames by number. With `frame_range`, only
// plate frames at those positions of the sorted plate list take part: gaps in the
// numbering do not count, a negative position is not counted from the end, and a reversed
// or out-of-list range gives nothing. Frames that lack their partner are dropped without
// notice, and no frame file is opened. An empty or missing folder gives an empty list.
std::vector<FramePair> pair_frames(const std::filesystem::path& plate_dir, const AlphaSource& alpha_dir,
                                   const std::optional<FrameRange>& frame_range = std::nullopt);

namespace detail {

// A plate frame as an H x W float32 picture of three channels in red, green, blue order,
// within [0, 1], in the file's own encoding (no transfer is applied or removed). 8-bit and
// other integer samples are divided by 255, 16-bit ones by 65535; float samples (OpenEXR,
// float TIFF) are taken as they are. Every value is then clamped to [0, 1]. A grey file
// gives three equal channels, a fourth (alpha) channel is dropped, and a two-channel file
// is refused by the colour conversion (cv::Exception). A file that cannot be read raises
// RuzevuzidError "could not read plate frame <path>".
cv::Mat load_rgb(const std::filesystem::path& path);

// An alpha frame as an H x W float32 plane within [0, 1]: the file's one plane
// (validators::one_plane), scaled as load_rgb scales samples. A file that cannot be read
// raises RuzevuzidError "could not read alpha frame <path>".
cv::Mat load_alpha(const std::filesystem::path& path);

// The frame number that the path's file name carries, or none.
std::optional<std::int64_t> frame_num(const std::filesystem::path& path);

}  // namespace detail

}  // namespace tsy::bordergrow
