#pragma once
// The crop plan of one layer for the Vuro Vared engine: per run position a window on the
// plate and the one model input every window of the layer is letterboxed into.
//
// The input size follows the layer's largest ordinary box (a box that is large on one
// frame alone does not count), taken over the layer's stored plan when it has one, so
// that frames added by a later continue get the size the earlier frames got. Every
// window is the layer's size, centred on its frame's box and kept on the plate; a box
// larger than that gets a window of its own size, reduced into the same input.
#include <functional>
#include <map>
#include <optional>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/crop_windows.h"
#include "backend/alphaflow/mask_summary.h"
#include "backend/base/mattes/crop_window.h"

namespace tsy::alphaflow {

using VuroVaredCropPlan = std::map<Position, crop_window::LetterboxCropWindow>;

// None for a summary without positions. The windows follow the box plan of
// _crop_windows_for; without one (crop off, nothing to crop to) every position gets the
// whole plate. `frame_shape` is (height, width). With a status sink the plan line
// "Crop plan: <label>: ..." goes to the log; the sink is not called.
std::optional<VuroVaredCropPlan> _vuro_vared_windows_for(const MaskSummary& masks, PlateSize frame_shape,
                                                         const CropWindowsOptions& options = {});

namespace detail {

// Where the plan takes its box plan from: _crop_windows_for unless a test put another
// planner in place for the guard's life.
using VuroVaredBoxPlanner = std::function<std::optional<std::map<Position, crop_window::CropWindow>>(
    const MaskSummary&, PlateSize, const CropWindowsOptions&)>;
class VuroVaredBoxPlannerGuard {
public:
    explicit VuroVaredBoxPlannerGuard(VuroVaredBoxPlanner planner);
    ~VuroVaredBoxPlannerGuard();
    VuroVaredBoxPlannerGuard(const VuroVaredBoxPlannerGuard&) = delete;
    VuroVaredBoxPlannerGuard& operator=(const VuroVaredBoxPlannerGuard&) = delete;

private:
    VuroVaredBoxPlanner previous_;
};

}  // namespace detail

}  // namespace tsy::alphaflow
