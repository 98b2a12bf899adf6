#pragma once
// Foreground and background of a matted picture: laying a straight foreground over a
// background the way a compositor does, in linear light, and the way back: estimating
// the straight foreground (and the background) that a picture shows under its matte.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/base/core/json.h"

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

// The estimators, in order: "ml", a local solve refined from a coarse level to the full
// size; "cg", one global solve by conjugate gradients (exact, slower on large windows).
inline constexpr std::string_view METHODS[] = {"ml", "cg"};

// The estimator that a call without a method uses on this machine.
std::string best_method();

struct EstimateOptions {
    std::optional<std::string> method;  // none: best_method()
    // The weight that ties each pixel's colours to its neighbours' (above 0).
    double regularization = 0.001;
    std::string transfer = "linear";
    bool return_background = false;
    // Whether the foreground's pixels that a float32 alpha leaves clear (0 or below) are
    // encoded too. A caller that puts something else in their place turns it off: they are
    // then left as the solve's linear values, and only the pixels that show are encoded.
    bool encode_clear = true;
    // Filled with "method", "device" ("cpu") and "iterations" (the sweeps or the
    // conjugate-gradient steps taken), when given.
    Json* report = nullptr;
};

// The straight foreground F and background B of `image` (H x W with at least three
// channels, the first three used) under `alpha` (one plane, 0..1), such that
// alpha F + (1 - alpha) B matches the picture while F and B vary smoothly where the matte
// does not change: solved in linear light, answered in the image's encoding as new
// float32 H x W x 3 arrays (the background empty unless asked for). Colours are kept at
// or above 0. An unknown method or transfer, a regularization at or below 0 or a matte of
// another size raises ValueError.
std::pair<cv::Mat, cv::Mat> estimate_foreground(const cv::Mat& image, const cv::Mat& alpha,
                                                const EstimateOptions& options = {});

// The foreground of `image` over the known background `background` (both H x W x 3):
// in linear light F = B + (I - B) / alpha where alpha > 1e-4, the picture itself
// elsewhere, kept at or above 0; answered in the image's encoding as a new float32 array.
cv::Mat unmix_with_background(const cv::Mat& image, const cv::Mat& alpha, const cv::Mat& background,
                              std::string_view transfer = "linear");

namespace detail {

// One sweep of the "ml" local solve over the linear picture `img` (H x W x 3 float32) and
// its matte `a` (H x W float32), F and B (H x W x 3 float32) updated in place: in raster
// order, or with `on_cores` in tiles over the cores, which gives the same values.
void ml_sweep(const cv::Mat& img, const cv::Mat& a, cv::Mat& f, cv::Mat& b, float reg, bool on_cores);

}  // namespace detail

}  // namespace tsy::foreground_estimation
