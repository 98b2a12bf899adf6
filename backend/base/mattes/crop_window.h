#pragma once
// Measurements of a mask's object for crop planning.
//
// Foreground: a nonzero pixel of an integer mask, a pixel above 0.5 of a floating-point
// mask. A mask with several channels counts a pixel as foreground when any channel is.
// Both functions only read the mask and may be called from several threads at once.
#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::crop_window {

// Any foreground pixel? An empty mask has none.
bool mask_has_foreground(const cv::Mat& mask);

// The box of the foreground as (left column, top row, right column, bottom row), the right
// column and bottom row inclusive (a single pixel at the top-left corner gives 0, 0, 0, 0);
// none for a mask without foreground.
std::optional<std::array<int, 4>> mask_bbox(const cv::Mat& mask);

// The boxes of a list of masks, keyed by each mask's 0-based position in the list; a mask
// without foreground has no entry.
std::map<std::size_t, std::array<int, 4>> boxes_from_masks(const std::vector<cv::Mat>& masks);

// The foreground as an 8-bit single-channel mask of 0 and 255.
cv::Mat foreground_of(const cv::Mat& mask);

// One crop window on the plate, in whole pixels, both corners inclusive: columns x0..x1 and
// rows y0..y1. The whole plate of a W x H frame is (0, 0, W - 1, H - 1).
struct CropWindow {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;

    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
    // The part of a plate-sized picture inside the window, as a plain slice (a view that
    // shares the picture's pixels; rows and columns past the picture's edge are left out).
    cv::Mat crop(const cv::Mat& picture) const;
    // A new plate of `height` x `width` (zeros, the picture's type) with `picture` laid in at
    // the window; the part that falls outside the plate is left out. ValueError when the
    // picture is not the window's size.
    cv::Mat paste(const cv::Mat& picture, int height, int width) const;

    bool operator==(const CropWindow&) const = default;
};

// A crop window letterboxed into a model input of `width` x `height` pixels.
struct LetterboxCropWindow {
    CropWindow box;
    int width = 0;
    int height = 0;

    // The factor the box is resized by to fit the input with its shape kept: the smaller
    // of the two ratios of input to box (1 when it goes in at its own size, below 1 when
    // it is reduced).
    double scale() const {
        return std::min(static_cast<double>(width) / box.width(), static_cast<double>(height) / box.height());
    }
    cv::Mat crop(const cv::Mat& picture) const { return box.crop(picture); }
    cv::Mat paste(const cv::Mat& picture, int plate_height, int plate_width) const {
        return box.paste(picture, plate_height, plate_width);
    }

    bool operator==(const LetterboxCropWindow&) const = default;
};

using Window = std::variant<CropWindow, LetterboxCropWindow>;

// The box of a window: the letterboxed window's box, else the window itself.
const CropWindow& box_of(const Window& window);
cv::Mat crop(const Window& window, const cv::Mat& picture);
cv::Mat paste(const Window& window, const cv::Mat& picture, int height, int width);

// How much larger than both of its neighbours a frame's object must be to count as a
// jump of that frame alone (a mask that bled into the background for one frame).
inline constexpr double ISOLATED_GROWTH_RATIO = 1.5;

// The keys of `sizes` (an object size per frame key) whose size is more than
// ISOLATED_GROWTH_RATIO times the size of each neighbour, the keys just before and just
// after it in key order. A first or last key has only one neighbour and never counts, so
// two or more large frames in a row are growth, not a jump.
std::set<std::int64_t> isolated_growth_frames(const std::map<std::int64_t, double>& sizes);

// JSON form: {"x0", "y0", "x1", "y1"} and, for a letterboxed window, "width" and
// "height" of the model input after them.
Json window_to_json(const Window& window);
// The window of a JSON form. ValueError for a value that is no object, a corner that is
// missing, not a whole number or negative, or corners out of order (x1 < x0, y1 < y0).
Window window_from_json(const Json& record);

}  // namespace tsy::crop_window
