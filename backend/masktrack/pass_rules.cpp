/*
 * Pure helpers for planning a tracker pass and reading its answer: they touch no files and share
 * no state. `split_run` cuts a pass by layers and objects, while `stop_record_of` and
 * `walked_frames` turn an answer of unexpected shape into a default instead of failing on it.
 */
#include "backend/masktrack/pass_rules.h"

#include <algorithm>
#include <iterator>

#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"

namespace tsy::masktrack::detail {

std::string pass_label(std::size_t index, std::size_t count, const std::string& direction, std::int64_t first_disk,
                       std::int64_t last_disk) {
    if (count > 1)
        return tsy_text::tr("Pass {index}/{count} ({direction} {start}-{end})",
                            "A pass of the tracker over a range of frames; {direction} is forward, backward or "
                            "bidirectional, as the code names it.",
                            Json{{"index", index},
                                 {"count", count},
                                 {"direction", direction},
                                 {"start", first_disk},
                                 {"end", last_disk}});
    return tsy_text::tr("Pass {index}/{count}", "A pass of the tracker over a range of frames.",
                        Json{{"index", index}, {"count", count}});
}

RunSplit split_run(const TrackRun& run, const std::vector<promptbench::LayerPtr>& layers, std::size_t pos,
                   const std::set<std::int64_t>& deferred_oids) {
    // Keeps the iterator sums below inside the vector: with 3 layers, a `pos` of 5 becomes 3, so
    // `kept` takes all and `deferred` none.
    pos = std::min(pos, layers.size());
    RunSplit out{run, run};
    out.kept.layers.assign(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(pos));
    out.deferred.layers.assign(layers.begin() + static_cast<std::ptrdiff_t>(pos), layers.end());
    if (run.obj_ids) {
        std::set<std::int64_t> kept, deferred;
        // Both algorithms need sorted input, which the sets give. With {1, 2, 3, 4} on the pass
        // and {3, 4, 9} deferred, `kept` gets {1, 2} and `deferred` {3, 4}; 9 was never on the
        // pass and is dropped.
        std::set_difference(run.obj_ids->begin(), run.obj_ids->end(), deferred_oids.begin(), deferred_oids.end(),
                            std::inserter(kept, kept.end()));
        std::set_intersection(run.obj_ids->begin(), run.obj_ids->end(), deferred_oids.begin(), deferred_oids.end(),
                              std::inserter(deferred, deferred.end()));
        out.kept.obj_ids = std::move(kept);
        out.deferred.obj_ids = std::move(deferred);
    }
    return out;
}

Json stop_record_of(const Json& answer, const std::string& run_direction) {
    Json record = Json::object();
    if (answer.is_object()) {
        auto it = answer.find("stop");
        if (it != answer.end() && it->is_object()) record = *it;
    }
    // Tests for the key, not its value: a "direction" the server sent as null stays null.
    if (!record.contains("direction")) record["direction"] = run_direction;
    return record;
}

std::set<std::int64_t> walked_frames(const Json& answer) {
    std::set<std::int64_t> out;
    if (!answer.is_object()) return out;
    auto it = answer.find("walked");
    if (it == answer.end() || !it->is_array() || it->size() != 2) return out;
    const std::int64_t first = values::to_int((*it)[0]);
    const std::int64_t last = values::to_int((*it)[1]);
    // A pair of 5 and 8 gives 5, 6, 7 and 8; 8 and 5 gives none.
    for (std::int64_t f = first; f <= last; ++f) out.insert(f);
    return out;
}

// The range 10 to 19 counts 10 frames; 5 to 4 counts 0.
std::int64_t range_work(std::int64_t first, std::int64_t last) { return std::max<std::int64_t>(last - first + 1, 0); }

}  // namespace tsy::masktrack::detail
