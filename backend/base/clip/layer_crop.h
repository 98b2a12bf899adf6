#pragma once
// Per-layer crop windows: the window each frame of a layer is worked in, following the
// object on the plate. The segmentation server, the matting runs and the viewer all plan
// them here, so that they agree on the rectangle of every frame.
//
// A plan is stabilised: every window of a plan has one size, the widest and tallest the
// object gets over the plan's boxes, grown by the overscan on each side; each window is
// centred on its frame's box (a frame without a box takes the nearest earlier box, else
// the nearest later one) and moved to lie on the plate. A plan whose windows would cover
// the whole plate is no plan: nothing to crop to.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "backend/base/mattes/crop_window.h"

namespace tsy::layer_crop {

inline constexpr double DEFAULT_OVERSCAN = 0.2;

// TESSALY_SAM3_CROP_OVERSCAN, read at every call; the default when unset, blank, not a
// number or negative.
double overscan();
// Whether overscan() is the default (the variable unset or not usable).
bool overscan_is_default();

// Whether per-layer cropping is on: TESSALY_LAYER_CROP, read at every call; off for "0",
// "false", "no" or "off" (any case, white space ignored), on otherwise and when unset.
bool enabled();

// One planned window: its box on the plate.
struct PlannedWindow {
    crop_window::CropWindow box{};
    bool operator==(const PlannedWindow&) const = default;
};

struct PlanOptions {
    // None: overscan() at the time of the call.
    std::optional<double> overscan = std::nullopt;
};

// The layer's windows keyed by array index, one for every index from its first to its
// last recorded box, planned from `crop_boxes` (per frame index the object's box in
// coordinates normalised to the frame: x0, y0, x1, y1). Empty without boxes or when there
// is nothing to crop to.
std::map<std::int64_t, PlannedWindow> windows_for_layer(const std::map<std::int64_t, std::array<double, 4>>& crop_boxes,
                                                        int frame_w, int frame_h, const PlanOptions& options = {});

// Windows for `positions`, planned from per-position boxes in plate pixels (left column,
// top row, right column, bottom row, inclusive). Empty without boxes or when there is
// nothing to crop to.
std::map<std::size_t, PlannedWindow> plan_for_layer(const std::map<std::size_t, std::array<int, 4>>& boxes,
                                                    int frame_w, int frame_h, const std::vector<std::size_t>& positions,
                                                    const PlanOptions& options = {});

// Normalised boxes (x0, y0, x1, y1 as fractions of the plate, x1 and y1 one pixel past the
// object's last column and row) as pixel boxes of a `plate_w` x `plate_h` plate: left
// column, top row, right column, bottom row, inclusive, kept on the plate. A box that
// holds no whole pixel there (empty, not finite, or off the plate) has no entry.
std::map<std::int64_t, std::array<int, 4>> norm_boxes_to_pixels(const std::map<std::int64_t, std::array<double, 4>>& boxes,
                                                                int plate_w, int plate_h);

}  // namespace tsy::layer_crop
