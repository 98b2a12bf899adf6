/*
 * Tests frame by frame, from mask, painted marks and carried map, whether a recompute would change
 * nothing, and separately writes the hand areas of a run. Both services load the set of marked
 * frames once and ask the session for mark rows only for frames in that set. The skip test runs on
 * pool threads and leans towards computing, since a missing input or a caught failure answers
 * false. The hand-area pass runs on the calling thread with no such guard, so a failure there
 * reaches its caller.
 */
#include "backend/alphaflow/trimap/marks_leave.h"

#include <exception>

#include <opencv2/imgproc.hpp>

#include "backend/alphaflow/crop_windows.h"
#include "backend/alphaflow/trimap/mark_pool.h"
#include "backend/alphaflow/mask_preprocess.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/values.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/promptbench/session.h"

namespace tsy::alphaflow {

namespace detail {

// One function-local static serves the whole process, so a reader assigned through this reference
// stays in place for later calls until it is assigned again.
LeavesMaskReader& leaves_mask_reader() {
    static LeavesMaskReader reader = [](const std::string& path) { return frame_io::read_mask_u8(path); };
    return reader;
}

}  // namespace detail

namespace {

std::set<std::int64_t> marked_frames(const promptbench::Promptbench* session, const promptbench::Layer& layer) {
    std::set<std::int64_t> out;
    if (!session) return out;
    for (std::int64_t f : session->layer_trimap_mark_frames(layer)) out.insert(f);
    return out;
}

// The error_code overload turns a filesystem error into false instead of an exception.
bool exists_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::set<Position> _positions_the_marks_leave(const promptbench::Promptbench* session,
                                              const promptbench::Layer& layer, const std::vector<std::string>& names,
                                              const std::vector<Position>& positions, const ClipEntry& clip,
                                              PlateSize plate_size, const MarksLeaveOptions& options) {
    std::set<Position> out;
    if (!options.alpha_dir || positions.empty()) return out;
    const std::int64_t start = clip.start_frame;
    const int h = plate_size.first, w = plate_size.second;
    const std::set<std::int64_t> marked = marked_frames(session, layer);
    const fs::path& alpha_dir = *options.alpha_dir;
    // Copied before the pool starts, so every frame of this call is read by the same reader.
    const detail::LeavesMaskReader read_mask = detail::leaves_mask_reader();

    // Three numberings meet here: names and mask paths go by position, session lookups by array
    // index, and files in the result folder by disk number.
    auto leaves = [&](Position position) -> bool {
        // A position past the names fails here, inside the guard, like any unreadable frame.
        const auto index = frame_naming::parse_array_index(names.at(position), start);
        if (!index || position >= options.mask_paths.size()) return false;
        const std::int64_t disk = to_disk_number(*index, start);
        const std::string& path = options.mask_paths[position];
        if (!exists_file(path)) return false;
        const auto raw = read_mask(path);
        // The mask is not resized to fit: a 1920x1080 mask against a 3840x2160 plate simply sends
        // the frame to be computed.
        if (!raw || raw->rows != h || raw->cols != w) return false;
        cv::Mat mask;
        // The comparison is strict, so 10 becomes 0 and 11 becomes 255, and the clean-up starts
        // from a two-valued mask.
        cv::threshold(*raw, mask, 10, 255, cv::THRESH_BINARY);
        if (const auto pre = _normalize_mask_preprocess(options.mask_preprocess)) {
            const Json& p = *pre;
            mask = mask_utils::apply_input_mask_preprocess(
                mask, static_cast<int>(values::to_int(p["holes"])), static_cast<int>(values::to_int(p["dots"])),
                static_cast<int>(values::to_int(p["border"])),
                p.contains("fill_all_holes") && values::truthy(p["fill_all_holes"]));
        }
        std::vector<trimap_marks::TrimapMark> rows;
        if (marked.count(*index) && session) rows = session->trimap_marks(layer, *index);
        std::optional<cv::Mat> carried;
        if (session && session->trimap_carried_on(layer, *index)) {
            carried = trimap_marks::read_carried_map(trimap_marks::carried_map_path(alpha_dir, disk), {h, w});
            // A frame flagged as carried is not judged on its painted rows alone; without its map
            // the answer would rest on half of the marks.
            if (!carried) return false;
        }
        const cv::Mat foreground = mask > 127;
        return trimap_marks::recompute_leaves_frame(alpha_dir, disk, rows, carried, foreground, {h, w});
    };

    // The answers form a vector<bool>, whose neighbours share storage. Workers never touch it:
    // each returns its value through a future and the calling thread appends them.
    const auto flags = detail::mask_scan_ordered("marks-leave", positions.size(), [&](std::size_t i) -> bool {
        const Position position = positions[i];
        // The guard sits inside the task because mask_scan_ordered rethrows the first failure and
        // drops waiting tasks, so one bad frame would otherwise cost the answers for all the
        // others.
        try {
            return leaves(position);
        } catch (const std::exception& e) {
            logger().debug("trimap marks: frame %s read for the skip; run", std::to_string(position));
            logger().debug("trimap marks: frame %s: %s", std::to_string(position), e.what());
            return false;
        }
    });
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (flags[i]) out.insert(positions[i]);
    return out;
}

std::int64_t _keep_hand_areas(const promptbench::Promptbench* session, const promptbench::Layer& layer,
                              const std::string& engine, const std::vector<std::string>& names,
                              const ClipEntry& clip, PlateSize plate_size, const std::optional<fs::path>& alpha_dir) {
    if (!alpha_dir || !trimap_marks::takes_marks(engine)) return 0;
    const auto indices = _array_indices_for(names, clip);
    if (!indices) return 0;
    const std::set<std::int64_t> marked = marked_frames(session, layer);
    const std::int64_t start = clip.start_frame;
    const int h = plate_size.first, w = plate_size.second;
    std::int64_t kept = 0;
    for (std::int64_t index : *indices) {
        std::vector<trimap_marks::TrimapMark> rows;
        if (marked.count(index) && session) rows = session->trimap_marks(layer, index);
        // Unmarked frames are passed on too, with empty rows, so that an area kept from earlier
        // marks can be removed.
        kept += trimap_marks::write_hand_area(*alpha_dir, to_disk_number(index, start), rows, w, h);
    }
    return kept;
}

}  // namespace tsy::alphaflow
