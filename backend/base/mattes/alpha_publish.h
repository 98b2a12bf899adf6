#pragma once
// Publishing one alpha frame: a 16-bit single-channel PNG at the plate's size, put in
// place whole or not at all (a reader never sees a partial file, and a failed write leaves
// the earlier frame as it was).
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::alpha_publish {

// Writes `alpha` at `path`. Floating-point alphas are 0..1 (clipped), 8-bit ones 0..255,
// 16-bit ones are taken as they are; a frame with several channels keeps its first. With
// `plate_size` (rows, columns) an alpha of another size is resized to it (bilinear).
// True when the frame is on disk; false (nothing changed at `path`) when it cannot be
// written or the alpha is empty. Never throws.
bool publish_alpha_frame(const std::string& path, const cv::Mat& alpha,
                         const std::optional<std::pair<int, int>>& plate_size = std::nullopt);

// The 16-bit picture publish_alpha_frame writes for `alpha`.
cv::Mat alpha_to_u16(const cv::Mat& alpha);

}  // namespace tsy::alpha_publish
