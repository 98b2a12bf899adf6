#pragma once
// The Edge Fix preview pictures: the rebuilt foreground over black, a grey card, the
// checkerboard or a backdrop, or a picture shown as it is. One renderer draws a whole frame
// (or a window of one); the other redraws a list of single pixels with exactly the values
// the whole frame has there, so that the user interface can repaint only what a slider
// change touched.
//
// The modes are PREVIEW_MODES. "straight", "input" and "edge_map" show `fg` itself,
// clipped to [0, 1]; "color" composites over GREY_CARD, "result" over black, "checker"
// over the checkerboard, "backdrop" over the backdrop picture (without one, exactly as
// "checker"). Composites are worked in linear light under the plate's transfer
// (foreground_estimation::composite_over). Values are never rescaled, only clipped.
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct PreviewOptions {
    std::string transfer = "srgb";   // the plate's transfer (as transfer_for names it)
    std::optional<cv::Mat> backdrop;  // any size; fitted to the frame on every call
    double checker_tile = CHECKER_TILE_DEFAULT;  // truncated toward zero; not clamped here
    // (row, column) of fg's top-left pixel in the frame; moves only the checker squares.
    std::pair<double, double> origin{0.0, 0.0};
};

struct PixelPreviewOptions {
    std::string transfer = "srgb";
    // Already fitted to the frame by resize_backdrop (H x W, three channels): the caller
    // fits it once and keeps it across redraws.
    std::optional<cv::Mat> backdrop;
    double checker_tile = CHECKER_TILE_DEFAULT;
};

// The preview picture of `fg` (H x W, at least three channels; the first three are used)
// with its matte `alpha` (anything validators::one_plane accepts) in `mode`: an H x W
// float32 picture of three channels. The mode is taken in any letter case; none or an
// empty text means "color"; any other text raises RuzevuzidError "unknown preview mode
// '<mode as given>' (known: ('color', 'input', ...))" before any array is looked at.
cv::Mat render_preview(const cv::Mat& fg, const cv::Mat& alpha, const std::optional<std::string>& mode,
                       const PreviewOptions& options = {});

// The preview values of N single pixels, as an N x 3 float32 list: `fg` is their N x C
// colour list (C of at least 3), `alpha` holds their N matte values in any shape, and
// `ys`, `xs` hold their N frame rows and columns (single-channel arrays of any shape).
// Each row equals what render_preview (origin (0, 0)) gives at that frame pixel for the
// same mode, transfer, tile and fitted backdrop. The plain modes return the clipped colours
// before the matte or the coordinates are looked at. Otherwise, before anything is read,
// a matte or coordinate count other than N raises ValueError, and in "backdrop" mode a
// coordinate that is not a whole number within the backdrop raises IndexError naming the
// pixel (a backdrop of other than three channels raises ValueError).
cv::Mat render_preview_pixels(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& ys, const cv::Mat& xs,
                              const std::optional<std::string>& mode, const PixelPreviewOptions& options = {});

namespace detail {

// The mode rule of both renderers: none or empty gives "color", any other text is taken in
// lower case (no trimming) and must be one of PREVIEW_MODES, else RuzevuzidError.
std::string preview_mode(const std::optional<std::string>& mode);

}  // namespace detail

}  // namespace tsy::bordergrow
