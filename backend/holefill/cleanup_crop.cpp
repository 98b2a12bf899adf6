/*
 * Turns a box on the plate into a crop rectangle and a model input size. The plan widens the box
 * to whole pixels, picks rounded input sides from its aspect and the wanted area, then grows the
 * crop to the aspect of those sides within the plate. The other public functions prepare its
 * arguments: the box in pixels and the area as a number. Nothing is kept between calls.
 */
#include "backend/holefill/cleanup_crop.h"

#include <algorithm>
#include <cmath>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::cleanup_crop {

namespace {

// Tolerance for edges that miss 0 or 1 by rounding error, so 0.9999999999 still counts as the
// frame's edge.
constexpr double kEdge = 1e-9;

// Rounds to the nearest multiple, with at least one step: 650 gives 656, and 3 gives 16 instead of
// 0.
std::int64_t side(double length) {
    const auto steps = static_cast<std::int64_t>(std::llround(length / static_cast<double>(SIDE_STEP)));
    return std::max<std::int64_t>(steps, 1) * SIDE_STEP;
}

// Solves width * height = area and width / height = aspect. An area of 258048 at aspect 1.75 gives
// 672 by 384. Each side is rounded on its own, so the product is only close to the area in
// general.
std::pair<std::int64_t, std::int64_t> sample_for(double aspect, std::int64_t area) {
    const double a = std::max<double>(static_cast<double>(area), 1.0);
    return {side(std::sqrt(a * aspect)), side(std::sqrt(a / aspect))};
}

// [lo, lo + length) grown to `wanted` about its centre and kept inside [0, limit).
std::pair<std::int64_t, std::int64_t> grow(std::int64_t lo, std::int64_t length, std::int64_t wanted, std::int64_t limit) {
    // The limit wins over the wanted size, which also keeps the clamp range below valid. With lo
    // 90, length 10, wanted 40 and limit 100, the centred start of 75 is pulled back to 60.
    const std::int64_t size = std::min(std::max(length, wanted), limit);
    std::int64_t start = lo - (size - length) / 2;
    start = std::clamp<std::int64_t>(start, 0, limit - size);
    return {start, size};
}

}  // namespace

bool is_full_frame(const std::array<double, 4>& box) {
    return box[0] <= kEdge && box[1] <= kEdge && box[2] >= 1.0 - kEdge && box[3] >= 1.0 - kEdge;
}

PixelBox norm_to_px(const std::array<double, 4>& box, const std::pair<std::int64_t, std::int64_t>& plate_wh) {
    const double w = static_cast<double>(plate_wh.first);
    const double h = static_cast<double>(plate_wh.second);
    // On a plate 10 wide, edges 0.14 and 0.26 become 1 and 3, a width of 2. Edges 0.11 and 0.14
    // both become 1, and plan treats that zero width as no box.
    const double x1 = std::round(box[0] * w), y1 = std::round(box[1] * h);
    const double x2 = std::round(box[2] * w), y2 = std::round(box[3] * h);
    return {x1, y1, x2 - x1, y2 - y1};
}

std::int64_t area_of(const Json& sample_size) {
    if (!sample_size.is_string()) throw TypeError("a sample size must be a text, not " + values::repr(sample_size));
    const std::string text = values::strip_lower(sample_size.get<std::string>());
    const auto x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size())
        throw ValueError("a sample size is written as height x width, not " + values::repr(sample_size));
    try {
        const std::int64_t h = values::to_int(Json(text.substr(0, x)));
        const std::int64_t w = values::to_int(Json(text.substr(x + 1)));
        // Thrown inside the try, so the caller gets the message below that quotes the whole text.
        if (h <= 0 || w <= 0) throw ValueError("sides must be positive");
        return h * w;
    } catch (const Error&) {
        throw ValueError("a sample size is written as height x width, not " + values::repr(sample_size));
    }
}

CropPlan plan(const std::optional<PixelBox>& px, std::int64_t area, const std::pair<std::int64_t, std::int64_t>& plate_wh) {
    // At least 1, so the aspect never divides by zero and the clamps below have a valid range.
    const std::int64_t pw = std::max<std::int64_t>(plate_wh.first, 1);
    const std::int64_t ph = std::max<std::int64_t>(plate_wh.second, 1);
    CropPlan out;
    if (!px || (*px)[2] <= 0 || (*px)[3] <= 0) {
        out.sample_wh = sample_for(static_cast<double>(pw) / static_cast<double>(ph), area);
    } else {
        // The pixels the box touches, inside the plate.
        const std::int64_t x0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((*px)[0])), 0, pw - 1);
        const std::int64_t y0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((*px)[1])), 0, ph - 1);
        // The lower bound x0 + 1 keeps one column even for a box beyond the plate: x 150 on a
        // plate 100 wide gives columns 99 to 100.
        const std::int64_t x1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil((*px)[0] + (*px)[2])), x0 + 1, pw);
        const std::int64_t y1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil((*px)[1] + (*px)[3])), y0 + 1, ph);
        const std::int64_t cw = x1 - x0, ch = y1 - y0;
        out.sample_wh = sample_for(static_cast<double>(cw) / static_cast<double>(ch), area);
        // Taken from the rounded sides, because the crop has to match the input really used. A 100
        // by 50 box at area 258048 gets a 720 by 352 input, so the crop grows to 103 by 51.
        const double aspect = static_cast<double>(out.sample_wh.first) / static_cast<double>(out.sample_wh.second);
        // Grow the short side to the sample's aspect; where the plate stops it, the other side.
        std::int64_t want_w = std::max(cw, static_cast<std::int64_t>(std::ceil(static_cast<double>(ch) * aspect)));
        std::int64_t want_h = std::max(ch, static_cast<std::int64_t>(std::ceil(static_cast<double>(want_w) / aspect)));
        // In that example a plate only 100 wide brings the height back to 50; grow then cuts the
        // width itself to the plate.
        if (want_w > pw) want_h = std::max(ch, static_cast<std::int64_t>(std::ceil(static_cast<double>(pw) / aspect)));
        if (want_h > ph) want_w = std::max(cw, static_cast<std::int64_t>(std::ceil(static_cast<double>(ph) * aspect)));
        const auto [gx, gw] = grow(x0, cw, want_w, pw);
        const auto [gy, gh] = grow(y0, ch, want_h, ph);
        out.crop_px = std::array<std::int64_t, 4>{gx, gy, gw, gh};
    }
    // Height comes first here, the reverse of sample_wh and the order area_of reads.
    out.sample_size = std::to_string(out.sample_wh.second) + "x" + std::to_string(out.sample_wh.first);
    return out;
}

}  // namespace tsy::cleanup_crop
