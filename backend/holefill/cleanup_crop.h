#pragma once
// The crop rule of object removal: which rectangle of the plate a cleanup run cuts and
// at which model input size, from a pixel box, the area the run asks for and the plate
// size. One rule for the run and any viewer that shows the crop.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/base/core/json.h"

namespace tsy::cleanup_crop {

// (x, y, width, height) in plate pixels; a width or height of 0 or less covers no pixel.
using PixelBox = std::array<double, 4>;

// The sides of a model input are multiples of this.
inline constexpr std::int64_t SIDE_STEP = 16;

struct CropPlan {
    // The rectangle (x, y, width, height) cut from every plate frame; none for the whole frame.
    std::optional<std::array<std::int64_t, 4>> crop_px{};
    std::pair<std::int64_t, std::int64_t> sample_wh{};  // the model input's width and height
    std::string sample_size{};                           // the same as height "x" width
};

// True when the normalised box (x1, y1, x2, y2) covers the whole frame.
bool is_full_frame(const std::array<double, 4>& box);

// The normalised box in plate pixels: its edges rounded to the nearest pixel, the width
// and height taken between the rounded edges.
PixelBox norm_to_px(const std::array<double, 4>& box, const std::pair<std::int64_t, std::int64_t>& plate_wh);

// The area of a sample size written as height "x" width ("384x672" gives 258048). A value
// that is no text is a TypeError, a text that is no such size a ValueError.
std::int64_t area_of(const Json& sample_size);

// The plan for a pixel box (none: the whole plate), the area asked for and the plate size:
// the crop covers the box, grown about its centre to the sample's aspect and kept inside
// the plate; the sample has about `area` pixels at the crop's aspect, each side a multiple
// of SIDE_STEP and at least SIDE_STEP.
CropPlan plan(const std::optional<PixelBox>& px, std::int64_t area, const std::pair<std::int64_t, std::int64_t>& plate_wh);

}  // namespace tsy::cleanup_crop
