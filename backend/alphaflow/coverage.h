#pragma once
// The span of a run's frames that a layer's masks cover, the frames outside it, and the
// operator's warning when the masks cover only part of the requested range. The span runs
// from the first to the last frame whose mask holds foreground; gaps inside it do not
// split it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/mask_summary.h"

namespace tsy::promptbench {
class Layer;
}

namespace tsy::alphaflow {

// (first, last) positions of the flagged frames, both inclusive. ValueError "layer has no
// non-empty mask; active_objects should have dropped it" when no frame is flagged: callers
// test the summary's empty() first.
std::pair<Position, Position> mask_coverage_range(const MaskSummary& layer_masks);

// The names whose positions lie before first or after last, in input order; every name
// for an empty summary. A name past the summary's end lies beyond it.
std::vector<std::string> beyond_coverage(const MaskSummary& summary, const std::vector<std::string>& names);

// What a pass knows of one layer's coverage when it warns.
struct PartialCoverage {
    std::int64_t requested;  // frames in the run (the whole in/out range)
    std::int64_t planned;    // frames the pass computes for the layer
    DiskNumber first_disk;   // disk numbers of the first and last covered frames
    DiskNumber last_disk;
};

// Warns on `ctx` when the covered disk numbers (last_disk - first_disk + 1) fall short of
// `requested`: "<name>: <planned> of <requested> frames -- masks cover <first>-<last>, the
// rest of the range has none". Silent without a context, for requested <= 0 and for full
// coverage, however few frames a continue run plans. A layer without a name (or no layer)
// is called "layer".
void _warn_partial_coverage(const ProgressContext* ctx, const promptbench::Layer* layer, const PartialCoverage& coverage);

}  // namespace tsy::alphaflow
