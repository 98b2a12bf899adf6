#pragma once
// Layer colours: the fixed palette, the overlay opacity, hex colours to and from HSV, and
// the choice of a new layer colour whose hue keeps clear of the hues in use while its
// saturation and value stay inside the range the palette spans.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/random.h"

namespace tsy::promptbench {

inline constexpr std::array<std::string_view, 10> LAYER_COLORS = {
    "#FF6B6B", "#6BCB77", "#6B93FF", "#FFC14D", "#B46BFF",
    "#6BE3D5", "#FF85C1", "#C1FF6B", "#FF6BC1", "#6BFF93"};
inline constexpr double OVERLAY_FILL_ALPHA = 0.22;
inline constexpr std::string_view DEFAULT_GROUP_NAME = "Group";

struct Hsv {
    double h = 0.0;  // fraction of a turn, red 0, green 1/3, blue 2/3
    double s = 0.0;
    double v = 0.0;
};

namespace detail {

// Hue clearance sought from every hue in use: half the spacing of a palette-sized wheel.
inline constexpr double MIN_HUE_GAP = 1.0 / (2.0 * static_cast<double>(LAYER_COLORS.size()));

// "#RRGGBB" (any number of leading "#", either case, characters after the sixth ignored)
// to HSV. Fewer than five characters after the "#" or a non-hex pair raises ValueError.
Hsv hex_to_hsv(std::string_view value);
// The red, green and blue channels (0 to 255) of a colour text, read as hex_to_hsv reads
// it: leading "#" removed, three pairs from the start (a five-digit text reads its last
// as one digit), characters after the sixth ignored. ValueError for a text it cannot read.
std::array<int, 3> hex_to_rgb(std::string_view value);
// "#RRGGBB" in upper case; the hue wraps onto [0, 1).
std::string hsv_to_hex(double h, double s, double v);
// The shorter way round the wheel, in [0, 0.5].
double hue_distance(double a, double b);

// The palette read as HSV, and the lowest and highest saturation and value in it.
const std::vector<Hsv>& palette_hsv();
std::array<double, 2> sat_range();
std::array<double, 2> val_range();

}  // namespace detail

// The red, green and blue channels (0 to 255) of a layer's colour text, for drawing it
// outside the session (contact sheets): ValueError for a text that is no colour.
inline std::array<int, 3> color_rgb(std::string_view value) { return detail::hex_to_rgb(value); }

// A new colour text whose hue is drawn at random, at most 64 tries, until it keeps
// MIN_HUE_GAP from every readable hue of `used_colors` (unreadable and absent entries are
// skipped); when no try does, the try with the largest gap wins. Saturation and value are
// drawn within the palette's ranges. Draws come from `rng`, else the shared generator.
std::string allocate_layer_color(const std::vector<std::optional<std::string>>& used_colors,
                                 random::Source* rng = nullptr);

}  // namespace tsy::promptbench
