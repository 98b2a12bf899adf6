#include "backend/alphaflow/crop_windows.h"

#include <algorithm>
#include <cmath>

#include "backend/alphaflow/summarise.h"
#include "backend/base/mattes/mematte_registry.h"

namespace tsy::alphaflow {

std::optional<std::vector<std::int64_t>> _array_indices_for(const std::optional<std::vector<std::string>>& names,
                                                            const ClipEntry& clip) {
    const std::int64_t start = clip.start_frame;
    std::vector<std::int64_t> out;
    if (names) {
        out.reserve(names->size());
        for (const std::string& name : *names) {
            const auto index = frame_naming::parse_array_index(name, start);
            if (!index) return std::nullopt;
            out.push_back(*index);
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::map<Position, layer_crop::PlannedWindow> _stored_windows_for_run(
    const promptbench::Layer* layer, const std::optional<std::vector<std::int64_t>>& indices, int frame_w,
    int frame_h, const layer_crop::PlanOptions& options) {
    std::map<Position, layer_crop::PlannedWindow> out;
    if (!layer || !indices || indices->empty() || layer->crop_boxes.empty()) return out;
    const auto plan = layer_crop::windows_for_layer(layer->crop_boxes, frame_w, frame_h, options);
    if (plan.empty()) return out;
    for (Position i = 0; i < indices->size(); ++i) {
        auto it = plan.find((*indices)[i]);
        if (it == plan.end()) return {};
        out.emplace(i, it->second);
    }
    return out;
}

namespace {

using Windows = std::map<Position, layer_crop::PlannedWindow>;

// How far beyond a hard mask's edge a matte is solved: the trimaps' default dilation.
constexpr int BAND_PX = static_cast<int>(mematte_registry::DEFAULT_DILATE_PX);

// The margin a plan leaves round the widest box it was made from, on a window side of
// `side` pixels, less a pixel for the rounding of its centring.
int plan_margin(int side, double over) {
    return std::max(0, static_cast<int>(std::floor(over * (side - 1) / (1.0 + 2.0 * over))) - 1);
}

// The first run position whose mask, grown by the band (no more than the plan's own
// margin, so that the masks the plan was made from fit it), reaches past its window where
// the plate lets it: masks put in place after the track are not the boxes it recorded.
std::optional<Position> first_outside(const Windows& windows, const std::map<Position, Box>& boxes, int width,
                                      int height) {
    const double over = layer_crop::overscan();
    for (const auto& [position, box] : boxes) {
        const auto it = windows.find(position);
        if (it == windows.end()) continue;
        const crop_window::CropWindow& w = it->second.box;
        const int rx = std::min(BAND_PX, plan_margin(w.width(), over));
        const int ry = std::min(BAND_PX, plan_margin(w.height(), over));
        if (std::max(0, box[0] - rx) < w.x0 || std::max(0, box[1] - ry) < w.y0 ||
            std::min(width - 1, box[2] + rx) > w.x1 || std::min(height - 1, box[3] + ry) > w.y1)
            return position;
    }
    return std::nullopt;
}

std::optional<std::map<Position, crop_window::CropWindow>> crop_windows(
    std::size_t count, const std::function<std::map<Position, Box>()>& boxes_of, PlateSize frame_shape,
    const CropWindowsOptions& options) {
    if (!layer_crop::enabled() || count == 0) return std::nullopt;
    const auto [height, width] = frame_shape;
    Windows windows = _stored_windows_for_run(options.layer, options.indices, width, height);
    // The stored plan stands only while it holds the masks the run reads.
    std::optional<std::map<Position, Box>> read;
    if (!windows.empty()) {
        read = boxes_of();
        if (const auto outside = first_outside(windows, *read, width, height)) {
            logger().info("Crop plan: %s: the mask at position %d of the run reaches past the window the track's boxes planned; "
                          "the windows are planned from the masks",
                          options.label.empty() ? std::string("layer") : options.label,
                          static_cast<std::int64_t>(*outside));
            windows.clear();
        }
    }
    if (windows.empty()) {
        const std::map<Position, Box> boxes = read ? std::move(*read) : boxes_of();
        if (boxes.empty()) return std::nullopt;
        std::vector<Position> positions(count);
        for (Position i = 0; i < count; ++i) positions[i] = i;
        windows = layer_crop::plan_for_layer(boxes, width, height, positions);
        if (windows.empty()) return std::map<Position, crop_window::CropWindow>{};
    }
    if (options.status) {
        const crop_window::CropWindow& first = windows.begin()->second.box;
        const std::string text =
            tr("crop {box_w}x{box_h} of {width}x{height} (at its own size)",
               "Sizes in pixels: the crop of the layer, then the whole frame.",
               Json{{"box_w", first.width()}, {"box_h", first.height()}, {"width", width}, {"height", height}});
        logger().info("Crop plan: %s: %s", options.label.empty() ? std::string("layer") : options.label, text);
    }
    std::map<Position, crop_window::CropWindow> out;
    for (const auto& [position, window] : windows) out.emplace(position, window.box);
    return out;
}

}  // namespace

std::optional<std::map<Position, crop_window::CropWindow>> _crop_windows_for(const MaskSummary& masks,
                                                                             PlateSize frame_shape,
                                                                             const CropWindowsOptions& options) {
    return crop_windows(
        masks.size(), [&masks] { return _boxes_of(masks); }, frame_shape, options);
}

std::optional<std::map<Position, crop_window::CropWindow>> _crop_windows_for(const std::vector<cv::Mat>& masks,
                                                                             PlateSize frame_shape,
                                                                             const CropWindowsOptions& options) {
    return crop_windows(
        masks.size(), [&masks] { return _boxes_of(masks); }, frame_shape, options);
}

}  // namespace tsy::alphaflow
