#pragma once
// Foreground and background of a matted picture: laying a straight foreground over a
// background the way a compositor does, in linear light.
#include <string_view>

#include <opencv2/core.hpp>

namespace tsy::foreground_estimation {

// The picture of the straight foreground `fg` over a background, weighted by `alpha`:
// per pixel and channel alpha * F + (1 - alpha) * B, worked in linear light after decoding
// F and B through the transfer curve `transfer` (color_utils), then encoded back.
// - `fg`: H x W with at least three channels (any element type, taken as float32; only
//   the first three channels are used). Values are neither rescaled nor clipped.
// - `alpha`: one value per pixel (anything validators::one_plane accepts), H x W.
// - the background: an H x W image of three channels, or a colour of three numbers that
//   applies to every pixel; a colour gives exactly the values of an image filled with it
//   in float32.
// The answer is a new H x W float32 picture of three channels. The work is pixel by pixel:
// a pixel's value depends on its own three inputs only, so an image made of some pixels of
// a frame gives the same values as those pixels of the whole frame. Sizes or channel
// counts that do not fit raise ValueError; an unknown transfer raises ValueError.
cv::Mat composite_over(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& background,
                       std::string_view transfer);
cv::Mat composite_over(const cv::Mat& fg, const cv::Mat& alpha, const cv::Vec3d& background,
                       std::string_view transfer);

}  // namespace tsy::foreground_estimation
