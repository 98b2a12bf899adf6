#pragma once
// Frame margins: a band of extra pixels around a frame (or a crop window of it) before it
// goes to the segmentation model, so that objects at the picture's edge do not sit on the
// edge of the model's token grid.
//
// The rule for the widths. The model sees its input on a square grid of MODEL_TOKENS
// tokens a side. A padded side of a frame takes MARGIN_TOKENS of those tokens, on each
// axis separately: with k padded sides on an axis (0, 1 or 2) of an extent of n pixels,
// the padded extent is ceil(n * MODEL_TOKENS / (MODEL_TOKENS - k * MARGIN_TOKENS)) and the
// difference is the margin, split evenly between two padded sides (the odd pixel on the
// right or bottom). A whole frame (for_frame) is padded on all four sides; a crop window
// (for_window) only on the sides where it lies on the plate's edge, since elsewhere the
// model already sees real picture beyond the window's content. Because each padded side
// holds a fixed share of the grid, grid_cut can take the margin off a grid of any
// resolution without knowing the frame's size.
//
// The margin pixels repeat the nearest edge pixel (pad), so that nothing in the margin
// looks like a new edge to the model. All operations are pure and thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::frame_margin {

// The model grid the widths are computed for (a 1008-pixel input at stride 14).
inline constexpr int MODEL_TOKENS = 72;
// Grid tokens that one padded side takes.
inline constexpr int MARGIN_TOKENS = 2;

// Four side widths in pixels. Taken as a sequence (values(), or a structured binding)
// the order is always left, top, right, bottom.
struct Margin {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    // True when the margin adds pixels on some side.
    explicit operator bool() const { return left != 0 || top != 0 || right != 0 || bottom != 0; }
    // The (width, height) of a frame of the given size once the margin is added.
    cv::Size padded_size(int width, int height) const {
        return {width + left + right, height + top + bottom};
    }
    cv::Size padded_size(cv::Size size) const { return padded_size(size.width, size.height); }
    std::array<int, 4> values() const { return {left, top, right, bottom}; }
    bool operator==(const Margin&) const = default;
};

// The margin that adds nothing; it tests false.
inline constexpr Margin NO_MARGIN{};

// A half-open box in plate pixels: left, top, right, bottom with right and bottom one
// past the last column and row.
using Box = std::array<int, 4>;

// The frame-margin setting of a request: whether margins are asked for. Null (the key is
// absent) and false are off; true is on; a number is on when it is not 0; a text is on for
// "1", "on", "true", "yes" or "auto" and off for "", "0", "off", "false", "no" or "none"
// (case and surrounding blanks ignored). Anything else raises ValueError naming the value.
bool normalize(const Json& value);

// Whether a model of this input size and backbone stride has the grid the widths assume:
// a whole number of MODEL_TOKENS tokens a side. False for a zero or negative value.
bool fits_model(std::int64_t image_size, std::int64_t backbone_stride);

// The margin of a crop window on a plate of `plate` size: padded only on the sides where
// the box reaches the plate's edge (left <= 0, top <= 0, right >= width, bottom >=
// height). Without a box, the margin of the whole plate (for_frame). NO_MARGIN when `on`
// is false, and on an axis where the box has no extent.
Margin for_window(const std::optional<Box>& box, cv::Size plate, bool on = true);

// The margin of a whole frame of the given size: all four sides padded.
Margin for_frame(int width, int height);

// The array grown by the margin along its height and width: the input placed `top` rows
// down and `left` columns in, the margin filled by repeating the nearest edge pixel.
// Works for any element type and channel count (masks, RGB pictures, float masks). A
// false margin gives the array itself. ValueError for a margin with a negative side, or
// an empty array with a true margin.
cv::Mat pad(const cv::Mat& array, const Margin& margin);

// The array without the margin: `top` + `bottom` fewer rows and `left` + `right` fewer
// columns, the reverse of pad. The result is a view into the given array (clone it to keep
// it apart). ValueError when the array is smaller than the margin.
cv::Mat cut(const cv::Mat& array, const Margin& margin);

// A position given as fractions (x of the width, y of the height) of a frame of `size`,
// as fractions of that frame padded by the margin. A false margin gives (x, y) unchanged.
std::pair<double, double> point_in(double x, double y, cv::Size size, const Margin& margin);

// A grid over a padded frame (model logits; 2-D, or n-dimensional with the grid in the
// last two axes) with the margin's share cut away, so that it covers the real frame only:
// each padded side loses round(cells * MARGIN_TOKENS / MODEL_TOKENS) cells along its axis.
// A dense copy. A false margin gives the grid itself.
cv::Mat grid_cut(const cv::Mat& logits, const Margin& margin);

// Whether frames get their margin before they reach the segmentation model: the switch
// TESSALY_SAM3_FRAME_MARGIN, read at every call, on by default.
bool enabled();

}  // namespace tsy::frame_margin
