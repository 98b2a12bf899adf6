/*
 * Gathers the positions to compute again into one ordered set, from three sources: the caller's
 * list, the run records and the age of the results. The records count in disk numbers while the
 * caller counts in positions, so the frame names translate between the two. The recipe checks run
 * only when a current recipe is given; the age check runs in either case and adds only positions
 * not already chosen.
 */
#include "backend/alphaflow/trimap/stale_positions.h"

#include <algorithm>
#include <map>
#include <set>

#include "backend/base/core/values.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/alphaflow/result_age.h"

namespace tsy::alphaflow {

namespace {

std::string canonical(const Json& recipe) {
    if (!recipe.is_object()) throw TypeError("a recipe must be a record, not " + values::repr(recipe));
    json::DumpOptions options;
    options.sort_keys = true;
    return json::dumps(recipe, options);
}

// A record that is no object, or whose key is missing or null, gives an empty set, so an absent
// "done" list reads as nothing done.
std::set<DiskNumber> disk_set(const Json& record, const char* key) {
    std::set<DiskNumber> out;
    if (!record.is_object()) return out;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return out;
    for (const Json& v : *it) out.insert(values::to_int(v));
    return out;
}

}  // namespace

bool _same_recipe(const Json& recorded, const Json& options) { return canonical(recorded) == canonical(options); }

std::vector<Position> _stale_trimap_positions(const std::vector<Position>& todo, std::int64_t first,
                                              std::int64_t last, const StaleTrimapOptions& o) {
    std::set<Position> out(todo.begin(), todo.end());
    // Gives none for a name without a disk number; a position past the end of `names` throws.
    auto disk_at = [&](std::int64_t position) { return parse_disk_number(o.names.at(static_cast<Position>(position))); };

    if (o.options) {
        const std::optional<Json> completed = run_settings::read(o.result_dir, o.engine);
        const std::optional<Json> progress = run_settings::progress(o.result_dir, o.engine);
        const bool progress_present = progress.has_value();
        // A progress record that is present but null or empty cannot match a recipe, yet it still
        // counts as present below and so has the whole range computed again.
        const bool progress_filled = progress_present && !progress->is_null() && !progress->empty();
        const Json progress_options =
            progress_filled && progress->is_object() && progress->contains("options") ? (*progress)["options"]
                                                                                      : Json::object();
        const bool unfinished_matches = progress_filled && _same_recipe(progress_options, *o.options);
        const bool completed_matches = completed.has_value() && _same_recipe(*completed, *o.options);

        // Takes up the matching unfinished run: with frames {1, 2, 3} and done {1}, positions of 2
        // and 3 are added. Frames that run never listed are left alone here.
        if (unfinished_matches) {
            const std::set<DiskNumber> frames = disk_set(*progress, "frames");
            const std::set<DiskNumber> done = disk_set(*progress, "done");
            for (std::int64_t p = first; p <= last; ++p) {
                const auto disk = disk_at(p);
                if (disk && frames.count(*disk) && !done.count(*disk)) out.insert(static_cast<Position>(p));
            }
        }
        // Decides whether results outside the unfinished run can be kept. No records at all, or a
        // matching completed recipe with no progress, adds nothing. If both records match, the
        // step above suffices. If progress matches but the completed recipe is absent or
        // different, everything except the frames in "done" is computed again.
        if ((progress_present && !(unfinished_matches && completed_matches)) ||
            (completed.has_value() && !completed_matches)) {
            const std::set<DiskNumber> done = unfinished_matches ? disk_set(*progress, "done") : std::set<DiskNumber>{};
            logger().info("%s continue: unfinished or changed recipe; %d recorded frames kept", o.label,
                          static_cast<std::int64_t>(done.size()));
            for (std::int64_t p = first; p <= last; ++p) {
                const auto disk = disk_at(p);
                // Unlike the other steps, this one also adds positions whose name has no disk
                // number, since nothing can show them as done.
                if (!disk || !done.count(*disk)) out.insert(static_cast<Position>(p));
            }
        }
    }

    std::map<DiskNumber, Position> by_disk;
    std::vector<DiskNumber> disks;
    for (std::int64_t p = first; p <= last; ++p) {
        const auto disk = disk_at(p);
        if (!disk) continue;
        // Names that share a disk number are checked once, and the last position wins: if
        // positions 3 and 5 both name disk 12, a stale 12 adds 5.
        if (!by_disk.count(*disk)) disks.push_back(*disk);
        by_disk[*disk] = static_cast<Position>(p);
    }
    std::vector<Position> older;
    // A result is current for the mask it was made from: the content recorded with it,
    // not the file times, tells (a mask put back from a copy keeps its old time).
    // The record holds only for the very result frames it was written with.
    const std::optional<Json> made_from = o.engine.empty() ? std::nullopt : run_settings::sources(o.result_dir, o.engine);
    const std::optional<Json> made = o.engine.empty() ? std::nullopt : run_settings::results(o.result_dir, o.engine);
    for (DiskNumber disk : result_age::stale_disks(o.result_dir, disks, {o.mask_dir, o.hint_dir},
                                                   made_from.value_or(Json()), made.value_or(Json()))) {
        auto it = by_disk.find(disk);
        if (it == by_disk.end()) continue;
        // Positions already chosen are skipped, so the logged count covers only the frames that
        // age alone adds.
        if (!out.count(it->second) && std::find(older.begin(), older.end(), it->second) == older.end())
            older.push_back(it->second);
    }
    if (!older.empty()) {
        logger().info("%s continue: %d frame(s) older than their mask or Vuro Vared frame, computed again", o.label,
                      static_cast<std::int64_t>(older.size()));
        out.insert(older.begin(), older.end());
    }
    return {out.begin(), out.end()};
}

}  // namespace tsy::alphaflow
