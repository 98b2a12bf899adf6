/*
 * Works out how many pixels to add around a frame or crop window, adds them, and later takes them
 * off pictures or model grids. for_frame and for_window both get their widths from axis_widths,
 * and the Margin they return has to stay with the frame: cut, point_in and grid_cut undo or follow
 * the padding only when given the same one that pad received.
 */
#include "backend/base/clip/frame_margin.h"

#include "backend/base/core/payload_bool.h"

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::frame_margin {

namespace {

// The two side widths of one axis of `extent` pixels with `first` and/or `second` padded.
std::pair<int, int> axis_widths(int extent, bool first, bool second) {
    const int sides = (first ? 1 : 0) + (second ? 1 : 0);
    if (sides == 0 || extent <= 0) return {0, 0};
    // 1920 pixels padded on both sides: 138240 / 68 rounds up to 2033, so 113 pixels are added, 56
    // before and 57 after. With one side the divisor is 70, and all 55 go to that side. The
    // product is taken in 64 bits, as a large extent times 72 can overflow an int.
    const std::int64_t num = static_cast<std::int64_t>(extent) * MODEL_TOKENS;
    const std::int64_t den = MODEL_TOKENS - sides * MARGIN_TOKENS;
    const std::int64_t padded = (num + den - 1) / den;
    const int total = static_cast<int>(padded - extent);
    if (sides == 2) return {total / 2, total - total / 2};
    return first ? std::pair<int, int>{total, 0} : std::pair<int, int>{0, total};
}

// A negative side also makes a Margin test true, so the callers run this before their early return
// and before any border or range arithmetic.
void check_sides(const Margin& m) {
    if (m.left < 0 || m.top < 0 || m.right < 0 || m.bottom < 0)
        throw ValueError("a frame margin cannot have a negative side: (" + std::to_string(m.left) + ", " +
                         std::to_string(m.top) + ", " + std::to_string(m.right) + ", " +
                         std::to_string(m.bottom) + ")");
}

// Cells one padded side takes of an axis of `cells` grid cells.
int grid_share(int cells) {
    // A 72-cell axis gives 2 cells, a 256-cell axis 7 (7.11 rounded), and an axis under 18 cells
    // gives none.
    return static_cast<int>(std::lround(static_cast<double>(cells) * MARGIN_TOKENS / MODEL_TOKENS));
}

}  // namespace

bool normalize(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) {
        const double d = value.get<double>();
        // NaN compares unequal to 0, so it needs its own test to count as off.
        return d != 0.0 && !std::isnan(d);
    }
    if (value.is_string()) {
        const std::string t = values::strip_lower(value.get<std::string>());
        if (t == "1" || t == "on" || t == "true" || t == "yes" || t == "auto") return true;
        if (t.empty() || t == "0" || t == "off" || t == "false" || t == "no" || t == "none") return false;
    }
    throw ValueError("frame_margin must be on or off, not " + values::repr(value));
}

bool fits_model(std::int64_t image_size, std::int64_t backbone_stride) {
    if (image_size <= 0 || backbone_stride <= 0) return false;
    // The remainder has to be tested too: 1009 / 14 is also 72 in integer division.
    return image_size % backbone_stride == 0 && image_size / backbone_stride == MODEL_TOKENS;
}

Margin for_window(const std::optional<Box>& box, cv::Size plate, bool on) {
    if (!on) return NO_MARGIN;
    if (!box) return for_frame(plate.width, plate.height);
    const auto [l, t, r, b] = *box;
    // The extent is the box's own, not the plate's: a box from 0 to 960 on a 1920-wide plate gets
    // 28 columns on the left and none on the right.
    const auto [left, right] = axis_widths(r - l, l <= 0, r >= plate.width);
    const auto [top, bottom] = axis_widths(b - t, t <= 0, b >= plate.height);
    return Margin{left, top, right, bottom};
}

Margin for_frame(int width, int height) {
    const auto [left, right] = axis_widths(width, true, true);
    const auto [top, bottom] = axis_widths(height, true, true);
    return Margin{left, top, right, bottom};
}

cv::Mat pad(const cv::Mat& array, const Margin& margin) {
    check_sides(margin);
    // The result then shares its pixels with the input, so writing to one changes the other.
    if (!margin) return array;
    if (array.empty()) throw ValueError("cannot add a frame margin to an empty array");
    cv::Mat out;
    cv::copyMakeBorder(array, out, margin.top, margin.bottom, margin.left, margin.right,
                       cv::BORDER_REPLICATE);
    return out;
}

cv::Mat cut(const cv::Mat& array, const Margin& margin) {
    check_sides(margin);
    if (!margin) return array;
    // An array exactly as large as the margin passes and yields an empty view.
    if (array.dims != 2 || array.rows < margin.top + margin.bottom ||
        array.cols < margin.left + margin.right)
        throw ValueError("a " + std::to_string(array.cols) + "x" + std::to_string(array.rows) +
                         " array is too small to take a frame margin of (" + std::to_string(margin.left) +
                         ", " + std::to_string(margin.top) + ", " + std::to_string(margin.right) + ", " +
                         std::to_string(margin.bottom) + ") off");
    return array(cv::Range(margin.top, array.rows - margin.bottom),
                 cv::Range(margin.left, array.cols - margin.right));
}

std::pair<double, double> point_in(double x, double y, cv::Size size, const Margin& margin) {
    if (!margin) return {x, y};
    const cv::Size padded = margin.padded_size(size);
    // Goes through pixels: with 56 columns left and 57 right of a 1920-wide frame, x = 0.5 becomes
    // (960 + 56) / 2033, about 0.4998.
    return {(x * size.width + margin.left) / padded.width, (y * size.height + margin.top) / padded.height};
}

cv::Mat grid_cut(const cv::Mat& logits, const Margin& margin) {
    check_sides(margin);
    if (!margin) return logits;
    if (logits.dims < 2) throw ValueError("a logits grid needs two axes");
    const int rows_axis = logits.dims - 2;
    const int cols_axis = logits.dims - 1;
    const int rows = logits.size[rows_axis];
    const int cols = logits.size[cols_axis];
    // Only whether a side is padded matters here, not its pixel width, which belongs to the
    // frame's resolution and not to the grid's.
    const int top = margin.top > 0 ? grid_share(rows) : 0;
    const int bottom = margin.bottom > 0 ? grid_share(rows) : 0;
    const int left = margin.left > 0 ? grid_share(cols) : 0;
    const int right = margin.right > 0 ? grid_share(cols) : 0;
    std::vector<cv::Range> ranges(static_cast<std::size_t>(logits.dims), cv::Range::all());
    ranges[static_cast<std::size_t>(rows_axis)] = cv::Range(top, rows - bottom);
    ranges[static_cast<std::size_t>(cols_axis)] = cv::Range(left, cols - right);
    // The cut region is a view with gaps between its rows; the clone packs it and detaches it from
    // the logits.
    return logits(ranges.data()).clone();
}

bool enabled() { return payload_bool::env_switch("TESSALY_SAM3_FRAME_MARGIN", true); }

}  // namespace tsy::frame_margin
