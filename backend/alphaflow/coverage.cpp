/*
 * Reduces a layer's mask flags to one inclusive span, picks out the names outside that span, and
 * warns when the span is shorter than the run. beyond_coverage takes its span from
 * mask_coverage_range, but only after ruling out an empty summary, for which there is no span to
 * return. The warning never looks at a summary: it works on disk numbers and counts its caller has
 * already put in PartialCoverage.
 */
#include "backend/alphaflow/coverage.h"

#include <optional>

#include "backend/promptbench/layer.h"

namespace tsy::alphaflow {

std::pair<Position, Position> mask_coverage_range(const MaskSummary& layer_masks) {
    std::optional<Position> first;
    Position last = 0;
    const auto& flags = layer_masks.nonempty();
    for (Position i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        // Position 0 is a valid first frame, so the optional, not a zero, marks "none found".
        // Flags 0,1,0,1,0 give (1, 3).
        if (!first) first = i;
        last = i;
    }
    if (!first) throw ValueError("layer has no non-empty mask; active_objects should have dropped it");
    return {*first, last};
}

std::vector<std::string> beyond_coverage(const MaskSummary& summary, const std::vector<std::string>& names) {
    if (summary.empty()) return names;
    const auto [first, last] = mask_coverage_range(summary);
    std::vector<std::string> beyond;
    for (Position i = 0; i < names.size(); ++i)
        if (i < first || i > last) beyond.push_back(names[i]);
    return beyond;
}

void _warn_partial_coverage(const ProgressContext* ctx, const promptbench::Layer* layer,
                            const PartialCoverage& coverage) {
    // Both ends count: disks 1001 to 1010 cover 10 frames, so a run of 48 warns.
    const std::int64_t covered = coverage.last_disk - coverage.first_disk + 1;
    if (!ctx || coverage.requested <= 0 || covered >= coverage.requested) return;
    std::string name = layer ? layer->name : std::string();
    if (name.empty()) name = tr("layer", "Stands in a message for a layer that has no name.");
    ctx->warn(tr("{name}: {planned} of {requested} frames -- masks cover {first}-{last}, the rest of the range has none",
                 "{name} is a layer's name; {first}-{last} a range of frame numbers.",
                 Json{{"name", name},
                      {"planned", coverage.planned},
                      {"requested", coverage.requested},
                      {"first", coverage.first_disk},
                      {"last", coverage.last_disk}}));
}

}  // namespace tsy::alphaflow
