/*
 * Swaps crop windows for recompute windows in three passes: a cheap filter on the calling thread
 * collects candidate positions, a pool then probes the earlier results on disk, and the calling
 * thread finally replaces entries and logs. The window list, boxes, bases and disk numbers are
 * parallel lists indexed by frame position, and a position past the end of one of the others is
 * passed over.
 */
#include "backend/alphaflow/trimap/mark_windows.h"

#include "backend/alphaflow/trimap/mark_pool.h"
#include "backend/base/mattes/mematte_registry.h"

namespace tsy::alphaflow {

WindowList _mark_windows(const WindowList& window_list, const detail::RunMarks* marks, PlateSize plate_hw,
                         const MarkWindowsOptions& options) {
    const detail::RunMarks::Boxes boxes = marks && marks->boxes ? *marks->boxes : detail::RunMarks::Boxes{};
    const std::vector<std::optional<fs::path>> bases =
        marks && marks->bases ? *marks->bases : std::vector<std::optional<fs::path>>{};
    WindowList out = window_list;

    std::vector<Position> todo;
    for (Position i = 0; i < boxes.size(); ++i) {
        if (!boxes[i]) continue;
        if (i >= out.size() || i >= bases.size()) continue;
        if (!bases[i] || bases[i]->empty()) continue;
        if (!options.alpha_dir || !options.disks) continue;
        if (i >= options.disks->size() || !(*options.disks)[i]) continue;
        todo.push_back(i);
    }

    using Earlier = std::pair<bool, std::optional<trimap_marks::MarksBox>>;
    const fs::path alpha_dir = options.alpha_dir.value_or(fs::path());
    // The task dereferences the disk list unchecked: the filter above let a position in only with
    // a list, and with a number at that place.
    const auto read = detail::mask_scan_ordered("mark-windows", todo.size(), [&](std::size_t k) -> Earlier {
        const DiskNumber d = *(*options.disks)[todo[k]];
        if (!options.ops.can_paste_back(alpha_dir, d, plate_hw)) return {false, std::nullopt};
        return {true, options.ops.earlier_marks_box(alpha_dir, d)};
    });

    for (std::size_t k = 0; k < todo.size(); ++k) {
        const Position i = todo[k];
        const auto& [may_paste, earlier_box] = read[k];
        if (!may_paste) continue;
        const auto box = options.ops.union_box(boxes[i], earlier_box);
        const auto [x0, y0, x1, y1] = options.ops.recompute_window(
            box, options.margin_px, static_cast<int>(mematte_registry::MIN_SHORT_SIDE), plate_hw);
        out[i] = crop_window::CropWindow{.x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1};
        // Corners are inclusive, hence the added 1: x0 = 100 and x1 = 611 give a width of 512.
        logger().info("%s: frame %d recomputed in a %dx%d window round the marks", options.label,
                      static_cast<std::int64_t>(i), x1 - x0 + 1, y1 - y0 + 1);
    }
    return out;
}

}  // namespace tsy::alphaflow
