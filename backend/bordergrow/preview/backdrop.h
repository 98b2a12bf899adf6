#pragma once
// Backdrop pictures for the Edge Fix preview: one picture for every frame, or the matching
// frame of a folder of numbered frames, and its fitting to the plate's size.
#include <filesystem>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::bordergrow {

// The backdrop at `path` as an H x W float32 RGB picture within [0, 1] in the file's own
// encoding (detail::load_rgb), or none.
// - A folder: its regular files (links to files count, sub-folders never), in byte order of
//   their names, whose extension (from the last dot, when that dot is neither the first nor
//   the last character of the name), lower-cased, is .png, .jpg or .jpeg. The first whose
//   name carries the number `frame` (truncated toward zero) is taken; when `frame` is none
//   or no name carries it, the first of them. A folder without such a file gives none; a
//   folder that cannot be listed raises filesystem_error.
// - A file: that file, whatever its extension.
// An absent or empty path, a path that is neither a folder nor a file, and a file that the
// reader cannot read give none. A NaN or infinite `frame` raises ValueError once a folder
// offers a file to compare with.
std::optional<cv::Mat> load_backdrop(const std::optional<std::filesystem::path>& path,
                                     std::optional<double> frame = std::nullopt);

// `backdrop` (H x W with at least three channels, any element type) as a float32 picture of
// three channels, clamped to [0, 1] (integer data is not rescaled: 8-bit 255 becomes 1),
// brought to `shape` = (height, width), each truncated toward zero. A backdrop already of
// that size is not resampled; any other is stretched to it by area interpolation
// (cv::INTER_AREA), without keeping its aspect ratio and without clamping again. Always a
// new array. Fewer than three channels raise ValueError; a shape that the resampler
// refuses raises cv::Exception.
cv::Mat resize_backdrop(const cv::Mat& backdrop, std::pair<double, double> shape);

}  // namespace tsy::bordergrow
