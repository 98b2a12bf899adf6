#pragma once
// The crop windows of one layer's run, keyed by run position, and the array indices of a
// run's frame names. The windows come from the layer's stored plan (planned from the boxes
// tracking recorded over the layer's whole range, the plan the viewer draws) when it has a
// window for every frame of the run, and are otherwise planned from the run's masks: a
// plan over a subset of frames would take another size and so another rectangle.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/mask_summary.h"
#include "backend/alphaflow/summarise.h"
#include "backend/base/clip/layer_crop.h"
#include "backend/promptbench/layer.h"

namespace tsy::alphaflow {

// The array index of each name, in order, read with the clip's start frame. None when
// there are no names or any name carries no frame number: a list with a hole would shift
// every frame after it against the masks it is lined up with.
std::optional<std::vector<std::int64_t>> _array_indices_for(const std::optional<std::vector<std::string>>& names,
                                                            const ClipEntry& clip);

// The stored plan's window of every run position, or an empty map (all or nothing): no
// layer, no indices, no recorded boxes, no plan, or a frame of the run the plan lacks.
std::map<Position, layer_crop::PlannedWindow> _stored_windows_for_run(
    const promptbench::Layer* layer, const std::optional<std::vector<std::int64_t>>& indices, int frame_w,
    int frame_h, const layer_crop::PlanOptions& options = {});

struct CropWindowsOptions {
    // The caller's status reporter; only its presence matters: it switches on the log
    // line of the plan. It is not called.
    std::function<void(const std::string&)> status{};
    // Names the layer in that line; empty reads "layer".
    std::string label{};
    const promptbench::Layer* layer = nullptr;
    std::optional<std::vector<std::int64_t>> indices = std::nullopt;
};

// The run's crop box per position. None when the layer crop is off (asked first, on every
// call), when there are no masks, or when the masks give no box; an empty map when the
// plan from the masks finds nothing to crop to. `frame_shape` is (height, width).
std::optional<std::map<Position, crop_window::CropWindow>> _crop_windows_for(const MaskSummary& masks,
                                                                             PlateSize frame_shape,
                                                                             const CropWindowsOptions& options = {});
std::optional<std::map<Position, crop_window::CropWindow>> _crop_windows_for(const std::vector<cv::Mat>& masks,
                                                                             PlateSize frame_shape,
                                                                             const CropWindowsOptions& options = {});

}  // namespace tsy::alphaflow
