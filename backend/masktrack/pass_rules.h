#pragma once
// The rules of one tracker pass that need no session: its label in the operator's texts,
// how a pass is cut in two when the card holds no more objects, what a partial
// propagation answer leaves as its stop record, and which frames an answer says the
// server walked. Frames are 0-based frame indices unless a name says disk numbers.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack::detail {

// "Pass 1/1" while the plan holds one pass; with several, the direction and the disk
// numbers of the window: "Pass 1/2 (forward 1001-1100)". `index` counts from 1.
std::string pass_label(std::size_t index, std::size_t count, const std::string& direction, std::int64_t first_disk,
                       std::int64_t last_disk);

// The two passes a split at `pos` of `layers` (the pass's layers) leaves: `kept` holds the
// layers before `pos`, `deferred` that layer and every one after it; the other fields are
// the pass's own. With an object set on the pass, the deferred pass takes the objects of
// the set that belong to the deferred layers (`deferred_oids`) and the kept pass the rest;
// without one, neither names objects.
struct RunSplit {
    TrackRun kept;
    TrackRun deferred;
};
RunSplit split_run(const TrackRun& run, const std::vector<promptbench::LayerPtr>& layers, std::size_t pos,
                   const std::set<std::int64_t>& deferred_oids);

// The stop record of a partial propagation answer: a copy of its "stop" object (empty when
// absent or not an object), completed with "direction" = `run_direction` when the server
// named none.
Json stop_record_of(const Json& answer, const std::string& run_direction);

// The frames the answer's "walked" pair spans, both ends included; none when the answer
// holds no pair of exactly two entries, or its end lies before its start.
std::set<std::int64_t> walked_frames(const Json& answer);

// The share of progress work of a range of frames: its frame count, 0 for a range that
// ends before it starts.
std::int64_t range_work(std::int64_t first, std::int64_t last);

}  // namespace tsy::masktrack::detail
