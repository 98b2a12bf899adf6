/*
 * Plans crop windows of one constant size that follow a layer's boxes across a plate, and converts
 * normalised boxes to pixel boxes. Both planners bring their boxes to inclusive pixel corners held
 * as doubles and hand them to one shared template, which sizes the window from the largest box and
 * places it per key. The margin comes from the caller's options or else from an environment
 * variable, which is read anew on every call, so nothing is cached between calls.
 */
#include "backend/base/clip/layer_crop.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

namespace tsy::layer_crop {

namespace {

// Empty when the variable is unset, has no leading number, is negative or not finite, or has
// anything but spaces and tabs after the number; "0.2 " gives 0.2, "0.2x" gives nothing.
std::optional<double> overscan_setting() {
    const char* raw = std::getenv("TESSALY_SAM3_CROP_OVERSCAN");
    if (!raw) return std::nullopt;
    const std::string text(raw);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v) || v < 0.0) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return std::nullopt;
    return v;
}

// A box in plate pixels as doubles: x0, y0, x1, y1 inclusive.
using PixelBox = std::array<double, 4>;

// The stabilised plan over `keys`, from boxes keyed the same way; empty when the boxes
// are none or the window would be the whole plate.
template <class Key>
std::map<Key, PlannedWindow> stabilised(const std::map<Key, PixelBox>& boxes, const std::vector<Key>& keys, int w,
                                        int h, double over) {
    std::map<Key, PlannedWindow> out;
    if (boxes.empty() || keys.empty() || w <= 0 || h <= 0) return out;
    double bw = 0, bh = 0;
    for (const auto& [key, b] : boxes) {
        (void)key;
        // Corners are inclusive, hence the + 1. Width and height are maximised separately over all
        // boxes, including those whose key is not in `keys`, so the size stays the same throughout
        // the plan.
        bw = std::max(bw, b[2] - b[0] + 1);
        bh = std::max(bh, b[3] - b[1] + 1);
    }
    // The margin is added on both sides: a 100 px wide box with over 0.25 gives 150 px, capped at
    // the plate.
    const int ww = std::min(w, static_cast<int>(std::ceil(bw * (1.0 + 2.0 * over))));
    const int wh = std::min(h, static_cast<int>(std::ceil(bh * (1.0 + 2.0 * over))));
    if (ww >= w && wh >= h) return out;
    for (const Key& key : keys) {
        // Takes the last box at or before the key, so a gap holds the previous box; a key ahead of
        // the first box borrows that first one.
        auto it = boxes.upper_bound(key);
        const PixelBox& b = it == boxes.begin() ? it->second : std::prev(it)->second;
        const double cx = (b[0] + b[2]) / 2.0, cy = (b[1] + b[3]) / 2.0;
        int x0 = static_cast<int>(std::lround(cx - (ww - 1) / 2.0));
        int y0 = static_cast<int>(std::lround(cy - (wh - 1) / 2.0));
        // Near an edge the window is shifted inward rather than shrunk, which keeps its size
        // constant; the upper bound cannot go negative because ww and wh are capped at the plate.
        x0 = std::clamp(x0, 0, w - ww);
        y0 = std::clamp(y0, 0, h - wh);
        out[key] = PlannedWindow{crop_window::CropWindow{x0, y0, x0 + ww - 1, y0 + wh - 1}};
    }
    return out;
}

}  // namespace

double overscan() { return overscan_setting().value_or(DEFAULT_OVERSCAN); }

// Also true when the variable is set but rejected, and false when it spells out the default value
// itself.
bool overscan_is_default() { return !overscan_setting().has_value(); }

bool enabled() {
    const char* raw = std::getenv("TESSALY_LAYER_CROP");
    if (!raw) return true;
    std::string text;
    for (const char c : std::string(raw))
        if (!std::isspace(static_cast<unsigned char>(c))) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Whitespace and case are already gone, so " Off " disables; any other text, even an empty
    // one, leaves cropping on.
    return !(text == "0" || text == "false" || text == "no" || text == "off");
}

std::map<std::int64_t, PlannedWindow> windows_for_layer(const std::map<std::int64_t, std::array<double, 4>>& crop_boxes,
                                                        int frame_w, int frame_h, const PlanOptions& options) {
    std::map<std::int64_t, PixelBox> boxes;
    for (const auto& [frame, b] : crop_boxes)
        boxes[frame] = PixelBox{b[0] * frame_w, b[1] * frame_h, b[2] * frame_w - 1, b[3] * frame_h - 1};
    // Every frame from the first box to the last gets a key, so frames without a box are planned
    // too.
    std::vector<std::int64_t> keys;
    if (!boxes.empty())
        for (std::int64_t k = boxes.begin()->first; k <= boxes.rbegin()->first; ++k) keys.push_back(k);
    return stabilised(boxes, keys, frame_w, frame_h, options.overscan.value_or(overscan()));
}

std::map<std::size_t, PlannedWindow> plan_for_layer(const std::map<std::size_t, std::array<int, 4>>& boxes,
                                                    int frame_w, int frame_h, const std::vector<std::size_t>& positions,
                                                    const PlanOptions& options) {
    std::map<std::size_t, PixelBox> pixel;
    for (const auto& [position, b] : boxes) pixel[position] = PixelBox{double(b[0]), double(b[1]), double(b[2]), double(b[3])};
    return stabilised(pixel, positions, frame_w, frame_h, options.overscan.value_or(overscan()));
}

std::map<std::int64_t, std::array<int, 4>> norm_boxes_to_pixels(const std::map<std::int64_t, std::array<double, 4>>& boxes,
                                                                int plate_w, int plate_h) {
    std::map<std::int64_t, std::array<int, 4>> out;
    if (plate_w <= 0 || plate_h <= 0) return out;
    // Products such as 0.1 x 100 must land on the pixel they name, not one beside it.
    constexpr double slack = 1e-9;
    for (const auto& [frame, b] : boxes) {
        // A NaN or infinity must be dropped before the casts to int below, which would be
        // undefined for it.
        if (!std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); })) continue;
        const double x0 = std::max(0.0, std::floor(b[0] * plate_w + slack));
        const double y0 = std::max(0.0, std::floor(b[1] * plate_h + slack));
        // The right edge is exclusive in the normalised box and inclusive in the result. In
        // doubles 0.07 x 100 comes out just above 7; without the slack ceil would give 8 and the
        // box would end at pixel 7 instead of 6.
        const double x1 = std::min(double(plate_w - 1), std::ceil(b[2] * plate_w - slack) - 1.0);
        const double y1 = std::min(double(plate_h - 1), std::ceil(b[3] * plate_h - slack) - 1.0);
        // Boxes that are empty or lie wholly outside the plate get no entry, so the result can
        // have fewer frames than the input.
        if (x1 < x0 || y1 < y0) continue;
        out[frame] = {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
    }
    return out;
}

}  // namespace tsy::layer_crop
