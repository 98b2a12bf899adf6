#pragma once
// The trimap pictures the matte review reads beside a frame's alphas: the operator's hand
// area (where the painted marks decide, 8-bit, non-zero inside) and the kept trimap of a
// run that keeps its trimaps (0 background, 255 foreground, anything between: the unknown
// band). Both are brought to the shape of the frame they belong to.
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace tsy::trimap_marks {

// The hand area at `shape` (nearest-neighbour when the file's size differs), 0 or 255;
// none for an absent or empty path or a file that cannot be read.
std::optional<cv::Mat> read_hand_area_file(const std::optional<std::string>& path, cv::Size shape);

// The kept trimap at `shape`, as 0, 128 (unknown) and 255. EngineError naming the file
// when it cannot be read.
cv::Mat read_kept_trimap(const std::string& path, cv::Size shape);

}  // namespace tsy::trimap_marks
