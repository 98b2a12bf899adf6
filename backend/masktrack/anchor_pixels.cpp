// A keyframe's prompts in pixels of its frame image, and the frame's size read from the
// file's header where the format allows.
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "backend/base/clip/still_reader.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/masktrack/track_prompts.h"

namespace tsy::masktrack::detail {

namespace {

// Cuts toward zero, so 575.7 becomes 575 and -0.4 becomes 0. NaN and infinity are refused first,
// because converting them to an integer is undefined in C++.
std::int64_t truncated(double v) {
    if (!std::isfinite(v)) throw ValueError("a pixel position of " + values::repr(Json(v)) + " is not a finite number");
    return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

cv::Size frame_image_size(const fs::path& path) {
    // Measured from the header alone: a FIFO or a device in place of the frame is refused
    // at once, naming it.
    try {
        return still_reader::size_of(path);
    } catch (const std::exception& e) {
        throw ValueError("cannot read the frame image " + path.string() + ": " + e.what());
    }
}

// Scales each pin's fractions by the frame's width and height. Points, labels and levels are
// pushed together, so index i means the same pin in all three lists.
PixelPins pixel_pins(const promptbench::PromptBlock& prompt, cv::Size size) {
    PixelPins pins;
    // Only pins with both a point and a label count: three points with two labels give two pins.
    const std::size_t n = std::min(prompt.points.size(), prompt.labels.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = prompt.points[i];
        if (p.size() < 2) throw IndexError("a pin needs two coordinates, pin " + std::to_string(i) + " has " + std::to_string(p.size()));
        pins.points.push_back(Json::array({truncated(p[0] * size.width), truncated(p[1] * size.height)}));
        pins.labels.push_back(prompt.labels[i]);
        pins.levels.push_back(prompt.level_of(static_cast<std::int64_t>(i)));
    }
    return pins;
}

std::vector<std::int64_t> pixel_box(const std::vector<double>& box, cv::Size size) {
    if (box.size() != 4) throw ValueError("a rectangle holds four numbers, not " + std::to_string(box.size()));
    const double scale[4] = {double(size.width), double(size.height), double(size.width), double(size.height)};
    std::vector<std::int64_t> out;
    // A tie goes to the even pixel: 0.25 of a width of 1930 is 482.5, which gives 482.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::int64_t>(values::round_half_even(box[i] * scale[i])));
    return out;
}

// The inverse of pixel_box, so `size` must be that of the image searched: x 480 in a 1920 wide
// frame gives 0.25. Without a list of four the result is empty, and the caller keeps the
// keyframe's box.
std::optional<std::vector<double>> search_box_fractions(const Json& answer, cv::Size size) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("search_box");
    if (it == answer.end() || !it->is_array() || it->size() != 4) return std::nullopt;
    const double scale[4] = {double(size.width), double(size.height), double(size.width), double(size.height)};
    std::vector<double> out;
    for (int i = 0; i < 4; ++i) out.push_back(values::to_float((*it)[i]) / scale[i]);
    return out;
}

}  // namespace tsy::masktrack::detail
