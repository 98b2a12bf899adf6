/*
 * Renders the marks of single frames into PNG maps and, for a whole run, records each map's name
 * and box beside the frame's kept trimap. _frame_marks_map merges painted rows with the carried
 * picture of one frame and serves both public paths: _trimap_marks_for_run covers every frame and
 * writes to a scratch folder of its own, while _marks_maps_of covers chosen disks and writes to
 * the caller's folder. Maps are rendered and written on pool threads. The layer and the record
 * change only on the calling thread, after all tasks have ended.
 */
#include "backend/alphaflow/trimap/run_marks.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "backend/alphaflow/crop_windows.h"
#include "backend/alphaflow/trimap/mark_pool.h"
#include "backend/base/core/held_folder.h"
#include "backend/promptbench/session.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace tsy::alphaflow {

namespace detail {

RunMarks::RunMarks(std::optional<fs::path> folder_, std::vector<std::optional<std::string>> names_,
                   std::optional<std::vector<std::optional<fs::path>>> bases_, std::optional<Boxes> boxes_)
    : folder(std::move(folder_)), names(std::move(names_)), bases(std::move(bases_)), boxes(std::move(boxes_)) {}

// Removes the parent of the folder, not just the folder: for a record at
// tessaly_run_ab12cd/trimap_marks the whole tessaly_run_ab12cd tree goes. A record must therefore
// only be given a folder whose parent was made for it alone, as make_run_dir does. A record of
// kept trimaps without marks has no folder and nothing to remove.
void RunMarks::discard() noexcept {
    if (!folder) return;
    // A tree already gone or a file in use: the run goes on either way.
    (void)held_folder::remove_tree(folder->parent_path());
}

}  // namespace detail

namespace {

fs::path make_run_dir() {
    const fs::path base = tsy_paths::scratch_dir();
    std::string pattern = (base / "tessaly_run_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // afterwards the same string holds the path of the new folder that is returned.
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("could not make a folder for the trimap marks maps", pattern,
                                   std::error_code(errno, std::generic_category()));
    return pattern;
}

std::set<std::int64_t> marked_frames(const promptbench::Promptbench* session, const promptbench::Layer& layer) {
    std::set<std::int64_t> out;
    if (!session) return out;
    for (std::int64_t f : session->layer_trimap_mark_frames(layer)) out.insert(f);
    return out;
}

}  // namespace

// The second value reports a carried picture that should exist but could not be read,
// independently of the map. Painted rows with an unreadable picture give a map and true; no rows
// with an unreadable picture give no map and true; a frame with neither gives no map and false.
// With `own` false the session is not asked for rows.
std::pair<std::optional<cv::Mat>, bool> _frame_marks_map(const promptbench::Promptbench* session,
                                                         const promptbench::Layer& layer, std::int64_t index,
                                                         const std::optional<fs::path>& alpha_dir,
                                                         std::int64_t start, PlateSize size, bool tag_carried,
                                                         bool own) {
    const int h = size.first, w = size.second;
    std::vector<trimap_marks::TrimapMark> rows;
    if (own && session) rows = session->trimap_marks(layer, index);
    std::optional<cv::Mat> carried;
    bool unreadable = false;
    // Without a result folder no carried picture is looked for, so the frame is not reported as
    // unreadable either.
    if (alpha_dir && session && session->trimap_carried_on(layer, index)) {
        const fs::path path = trimap_marks::carried_map_path(*alpha_dir, to_disk_number(index, start));
        carried = trimap_marks::read_carried_map(path, {h, w});
        unreadable = !carried.has_value();
    }
    if (rows.empty() && !carried) return {std::nullopt, unreadable};
    return {trimap_marks::render_marks_map(rows, w, h, carried, tag_carried), unreadable};
}

// Has three outcomes: no record when there are neither marks nor kept trimaps, a record with only
// the bases when trimaps were kept but no frame is marked, and otherwise a full record with a
// scratch folder, names and boxes.
std::optional<detail::RunMarks> _trimap_marks_for_run(const promptbench::Promptbench* session,
                                                      promptbench::Layer& layer, const std::string& engine,
                                                      const std::vector<std::string>& names, const ClipEntry& clip,
                                                      PlateSize plate_size, const TrimapMarksForRunOptions& options) {
    if (!trimap_marks::takes_marks(engine)) return std::nullopt;
    const auto indices = _array_indices_for(names, clip);
    if (!indices) return std::nullopt;
    const std::int64_t start = clip.start_frame;
    const std::size_t total = indices->size();

    std::optional<std::vector<std::optional<fs::path>>> bases;
    std::int64_t kept = 0;
    if (options.keep_base && options.alpha_dir) {
        bases.emplace();
        for (std::int64_t index : *indices) {
            bases->push_back(trimap_marks::kept_trimap_path(*options.alpha_dir, to_disk_number(index, start)));
            if (bases->back()) ++kept;
        }
        // A list of nothing but empty entries is dropped, so from here on a set `bases` means at
        // least one kept trimap; the early return and the log suffix rely on that.
        if (kept == 0) bases.reset();
    }

    const std::set<std::int64_t> marked = marked_frames(session, layer);
    bool any_marked = false;
    for (std::int64_t index : *indices) any_marked = any_marked || marked.count(index) > 0;
    if (!any_marked) {
        if (!bases) return std::nullopt;
        logger().info("Object %d (%s): kept trimap on %d of %d frames, no marks", layer.object_id, layer.name, kept,
                      static_cast<std::int64_t>(total));
        return detail::RunMarks(std::nullopt, {}, std::move(bases), std::nullopt);
    }

    const int h = plate_size.first, w = plate_size.second;
    const fs::path folder = make_run_dir() / "trimap_marks";
    // The bases are copied, not moved, because the log suffix below still tests them. The boxes
    // start as an empty list rather than none, so they can be appended to directly.
    detail::RunMarks record(folder, {}, bases, detail::RunMarks::Boxes{});
    struct Answer {
        std::optional<std::string> name;
        std::optional<trimap_marks::MarksBox> box;
        bool unreadable = false;
    };
    // The scratch folder exists by now, so a failure has to remove it before passing on. When
    // mask_scan_ordered throws, its tasks have already ended, so no worker is still writing into
    // the tree being removed.
    try {
        // Workers see the layer through a const reference; the change to its carry state waits for
        // the loop after the pool.
        const promptbench::Layer& reading = layer;
        const std::optional<fs::path>& alpha_dir = options.alpha_dir;
        auto answers = detail::mask_scan_ordered("marks-maps", total, [&](std::size_t i) -> Answer {
            const std::int64_t index = (*indices)[i];
            auto [map, unreadable] = _frame_marks_map(session, reading, index, alpha_dir, start, {h, w}, true,
                                                      marked.count(index) > 0);
            if (!map) return Answer{std::nullopt, std::nullopt, unreadable};
            const fs::path path = folder / ::tsy::names::seq_name(folder, to_disk_number(index, start), "png");
            trimap_marks::write_marks_map(path, *map);
            return Answer{path.filename().string(), trimap_marks::marks_box(*map), unreadable};
        });
        std::int64_t count = 0;
        for (std::size_t i = 0; i < total; ++i) {
            Answer& a = answers[i];
            // Handled whether or not a map was made: a frame whose own marks still gave a map also
            // has its unreadable picture invalidated.
            if (a.unreadable) {
                trimap_mark_carry::invalidate_picture(layer.trimap_carry ? &*layer.trimap_carry : nullptr,
                                                      (*indices)[i]);
                logger().warning("Object %d (%s): frame %d holds no readable carried picture", layer.object_id,
                                 layer.name, (*indices)[i]);
            }
            if (a.name) ++count;
            // Frames without a map get empty entries, which keeps names and boxes in step with the
            // run's frames. With three frames and marks on the second alone, the names are none, a
            // file name, none.
            record.names.push_back(std::move(a.name));
            record.boxes->push_back(a.box);
        }
        const std::string suffix = bases ? fmt::sprintf(", kept trimap on %d", kept) : std::string();
        logger().info("Object %d (%s): trimap marks on %d of %d frames%s", layer.object_id, layer.name, count,
                      static_cast<std::int64_t>(total), suffix);
    } catch (...) {
        record.discard();
        throw;
    }
    return record;
}

// Answers only the disks that ended up with a map, so the result can be shorter than the request
// and must be matched by disk number, not by place. The folder stays the caller's: if a task
// fails, maps already written remain in it.
std::vector<std::pair<DiskNumber, fs::path>> _marks_maps_of(const promptbench::Promptbench* session,
                                                            const promptbench::Layer& layer, const ClipEntry& clip,
                                                            const std::vector<DiskNumber>& disks, PlateSize size,
                                                            const fs::path& folder,
                                                            const std::optional<fs::path>& alpha_dir) {
    const std::set<std::int64_t> marked = marked_frames(session, layer);
    const std::int64_t start = clip.start_frame;
    std::vector<DiskNumber> wanted;
    std::set<DiskNumber> seen;
    for (DiskNumber disk : disks) {
        const std::int64_t index = frame_naming::to_array_index(disk, start);
        const bool want =
            marked.count(index) > 0 || (alpha_dir && session && session->trimap_carried_on(layer, index));
        // Repeats are dropped while the order of first appearance is kept: disks 7, 5, 7, all with
        // marks, give 7, 5. Each map file is thus written by one task, never by two at once.
        if (want && seen.insert(disk).second) wanted.push_back(disk);
    }
    std::vector<std::pair<DiskNumber, fs::path>> out;
    if (wanted.empty()) return out;
    auto answers = detail::mask_scan_ordered("smooth-marks", wanted.size(), [&](std::size_t i) -> std::optional<fs::path> {
        const DiskNumber disk = wanted[i];
        auto map = _frame_marks_map(session, layer, frame_naming::to_array_index(disk, start), alpha_dir, start, size,
                                    false).first;
        // The comparison yields a non-zero pixel wherever something is painted, so a count of 0
        // means a map with no paint at all, which gets no file.
        if (!map || cv::countNonZero(*map != trimap_marks::UNPAINTED) == 0) return std::nullopt;
        const fs::path path = folder / ::tsy::names::seq_name(folder, disk, "png");
        trimap_marks::write_marks_map(path, *map);
        return path;
    });
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (answers[i]) out.emplace_back(wanted[i], std::move(*answers[i]));
    return out;
}

}  // namespace tsy::alphaflow
