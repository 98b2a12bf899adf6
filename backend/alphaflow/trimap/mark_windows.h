#pragma once
// Local recompute windows: a run that keeps its trimaps recomputes a frame that holds
// marks and already has a result only in a window round the marks (those the frame holds
// now and those its result was last made with, widened by the margin), and the host lays
// the new piece into the earlier alpha. A frame whose earlier result cannot take the
// piece keeps its crop window.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/trimap/run_marks.h"
#include "backend/base/mattes/crop_window.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"

namespace tsy::alphaflow {

// The store's operations the windows are made with (the store's own unless a test puts
// others in). can_paste_back and earlier_marks_box run on the pool's threads.
struct MarkWindowOps {
    std::function<bool(const fs::path&, DiskNumber, PlateSize)> can_paste_back = trimap_marks::can_paste_back;
    std::function<std::optional<trimap_marks::MarksBox>(const fs::path&, DiskNumber)> earlier_marks_box =
        trimap_marks::earlier_marks_box;
    std::function<std::optional<trimap_marks::MarksBox>(const std::optional<trimap_marks::MarksBox>&,
                                                        const std::optional<trimap_marks::MarksBox>&)>
        union_box = trimap_marks::union_box;
    std::function<trimap_marks::MarksBox(const std::optional<trimap_marks::MarksBox>&, int, int, PlateSize)>
        recompute_window = trimap_marks::recompute_window;
};

struct MarkWindowsOptions {
    int margin_px = 0;
    std::string label{};
    std::optional<fs::path> alpha_dir = std::nullopt;
    // Per frame to compute, its disk number (none where its name carries none).
    std::optional<std::vector<std::optional<DiskNumber>>> disks = std::nullopt;
    MarkWindowOps ops{};
};

using WindowList = std::vector<std::optional<crop_window::CropWindow>>;

// A new list as long as `window_list`: each frame with marks, a kept trimap, a disk number
// and an earlier result that can take a piece gets its recompute window; every other
// frame keeps its entry. The earlier results are probed on a pool; windows are replaced
// and logged on the calling thread in position order. The caller's list never changes.
WindowList _mark_windows(const WindowList& window_list, const detail::RunMarks* marks, PlateSize plate_hw,
                         const MarkWindowsOptions& options);

}  // namespace tsy::alphaflow
