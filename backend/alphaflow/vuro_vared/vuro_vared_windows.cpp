/*
 * Turns a layer's per-position boxes into windows of one common size that all letterbox into one
 * model input. The box planner supplies the boxes, the whole plate standing in when it has none; a
 * second set, the layer's stored boxes where there are some, settles the size. Each box then gets
 * its window, and a summary line is logged on request. A guard can swap the planner, whose shared
 * slot is read and written under a mutex.
 */
#include "backend/alphaflow/vuro_vared/vuro_vared_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "backend/base/clip/layer_crop.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/vuro_vared_sizes.h"

namespace tsy::alphaflow {

namespace detail {

namespace {
std::mutex g_planner_mutex;
VuroVaredBoxPlanner g_planner;

// Hands out a copy taken under the lock, so the planner itself runs with the lock released. An
// empty slot means the default, _crop_windows_for.
VuroVaredBoxPlanner box_planner() {
    std::lock_guard<std::mutex> lock(g_planner_mutex);
    if (g_planner) return g_planner;
    return [](const MaskSummary& masks, PlateSize shape, const CropWindowsOptions& options) {
        return _crop_windows_for(masks, shape, options);
    };
}
}  // namespace

// An empty `planner` brings the default back. Guards must end in the reverse order of their
// making, since each one restores what it found.
VuroVaredBoxPlannerGuard::VuroVaredBoxPlannerGuard(VuroVaredBoxPlanner planner) {
    std::lock_guard<std::mutex> lock(g_planner_mutex);
    previous_ = std::exchange(g_planner, std::move(planner));
}

VuroVaredBoxPlannerGuard::~VuroVaredBoxPlannerGuard() {
    std::lock_guard<std::mutex> lock(g_planner_mutex);
    g_planner = std::move(previous_);
}

}  // namespace detail

namespace {

using crop_window::CropWindow;
using crop_window::LetterboxCropWindow;

// Where a window of `own` pixels centred on lo..hi starts, before it is kept on the plate:
// (lo + hi + 1) / 2 - own / 2, a half going to the even neighbour. Twice that value is a
// whole number, so the halves are exact.
int centred_start(int lo, int hi, int own) {
    // Worked in 64 bits so the sum cannot overflow an int. For lo 10, hi 19, own 13 it is 17, half
    // is 8.5, and the start becomes 8.
    const std::int64_t twice = static_cast<std::int64_t>(lo) + hi + 1 - own;
    return static_cast<int>(values::round_half_even(static_cast<double>(twice) / 2.0));
}

// The lower bound is applied last, so a window wider than the plate starts at 0 rather than at a
// negative pixel. A start of 95 for 20 pixels on a plate of 100 becomes 80, covering 80..99.
int kept_on_plate(int start, int own, int plate) { return std::max(0, std::min(start, plate - own)); }

}  // namespace

std::optional<VuroVaredCropPlan> _vuro_vared_windows_for(const MaskSummary& masks, PlateSize frame_shape,
                                                         const CropWindowsOptions& options) {
    if (masks.size() == 0) return std::nullopt;
    const auto [height, width] = frame_shape;

    CropWindowsOptions box_options;
    box_options.layer = options.layer;
    box_options.indices = options.indices;
    std::optional<std::map<Position, CropWindow>> boxes = detail::box_planner()(masks, frame_shape, box_options);
    const bool whole = !boxes || boxes->empty();
    if (whole) {
        boxes.emplace();
        for (Position i = 0; i < masks.size(); ++i) boxes->emplace(i, CropWindow{0, 0, width - 1, height - 1});
    }

    // The boxes the layer's size is worked out from, keyed by frame.
    std::map<std::int64_t, CropWindow> sizing;
    if (!whole && options.layer && !options.layer->crop_boxes.empty()) {
        for (const auto& [key, planned] : layer_crop::windows_for_layer(options.layer->crop_boxes, width, height))
            sizing.emplace(key, planned.box);
    }
    if (sizing.empty())
        for (const auto& [position, box] : *boxes) sizing.emplace(static_cast<std::int64_t>(position), box);

    std::map<std::int64_t, double> sizes;
    for (const auto& [key, box] : sizing) sizes.emplace(key, static_cast<double>(std::max(box.height(), box.width())));
    const std::set<std::int64_t> jumps = crop_window::isolated_growth_frames(sizes);
    int widest = 0, tallest = 0;
    // If every frame counts as a jump, none is left out; otherwise both maxima would stay 0 and
    // reach model_input.
    const bool all_jumps = jumps.size() == sizing.size();
    for (const auto& [key, box] : sizing) {
        if (!all_jumps && jumps.count(key)) continue;
        widest = std::max(widest, box.width());
        tallest = std::max(tallest, box.height());
    }
    const vuro_vared_sizes::ModelInput input = vuro_vared_sizes::model_input(widest, tallest);
    // Dividing by the scale leads from input pixels back to plate pixels: 1024 at scale 0.5 is
    // 2048, cut to 1920 on a plate that wide.
    const int box_w = std::min(width, static_cast<int>(values::round_half_even(input.in_w / input.scale)));
    const int box_h = std::min(height, static_cast<int>(values::round_half_even(input.in_h / input.scale)));

    VuroVaredCropPlan plan;
    for (const auto& [position, box] : *boxes) {
        // With box_w 400, a box 300..499 gets the window 200..599; a box 300..899 keeps its 600
        // pixels and stays 300..899.
        const int own_w = std::max(box.width(), box_w);
        const int own_h = std::max(box.height(), box_h);
        const int x0 = kept_on_plate(centred_start(box.x0, box.x1, own_w), own_w, width);
        const int y0 = kept_on_plate(centred_start(box.y0, box.y1, own_h), own_h, height);
        plan.emplace(position, LetterboxCropWindow{.box = CropWindow{x0, y0, x0 + own_w - 1, y0 + own_h - 1},
                                                   .width = input.in_w,
                                                   .height = input.in_h});
    }
    if (!options.status) return plan;

    std::int64_t larger = 0;
    for (const auto& [position, window] : plan)
        if (window.box.width() != box_w || window.box.height() != box_h) ++larger;
    const Json fields = {{"box_w", box_w}, {"box_h", box_h}, {"width", width},
                         {"height", height}, {"in_w", input.in_w}, {"in_h", input.in_h}};
    const char* note = "Sizes in pixels: the window, the frame, the model's input.";
    std::string said = whole ? tr("whole plate {box_w}x{box_h} of {width}x{height} -> input {in_w}x{in_h}", note, fields)
                             : tr("crop {box_w}x{box_h} of {width}x{height} -> input {in_w}x{in_h}", note, fields);
    if (input.scale != 1.0)
        said += tr(" (x{scale:.3f})", "How much the window is scaled into the input.", Json{{"scale", input.scale}});
    if (larger != 0) said += tr("; {count} frame(s) larger, reduced into it", "", Json{{"count", larger}});
    logger().info("Crop plan: %s: %s", options.label.empty() ? std::string("layer") : options.label, said);
    return plan;
}

}  // namespace tsy::alphaflow
