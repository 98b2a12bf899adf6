/*
 * Builds and re-indexes per-frame mask summaries, keeping flags in a dense list and boxes in a
 * sparse map keyed by position. Both of and sliced count positions up from 0 and hand the finished
 * pair to the constructor.
 */
#include "backend/alphaflow/mask_summary.h"

#include <algorithm>
#include <string>

namespace tsy::alphaflow {

MaskSummary::MaskSummary(std::vector<bool> nonempty, std::map<Position, Box> boxes)
    : nonempty_(std::move(nonempty)), boxes_(std::move(boxes)) {}

MaskSummary MaskSummary::of(const std::vector<MaskAnswer>& answers) {
    std::vector<bool> flags;
    flags.reserve(answers.size());
    std::map<Position, Box> boxes;
    Position at = 0;
    for (const auto& [flag, box] : answers) {
        flags.push_back(flag);
        // Positions only grow here, so the end of the map is always the right insertion hint.
        if (box) boxes.emplace_hint(boxes.end(), at, *box);
        ++at;
    }
    return MaskSummary(std::move(flags), std::move(boxes));
}

bool MaskSummary::empty() const { return std::none_of(nonempty_.begin(), nonempty_.end(), [](bool f) { return f; }); }

MaskSummary MaskSummary::sliced(const std::vector<Position>& positions) const {
    // All positions are checked up front because the flag lookup below does no bounds check of its
    // own.
    for (const Position p : positions)
        if (p >= nonempty_.size())
            throw IndexError("mask summary position " + std::to_string(p) + " out of range (length " +
                             std::to_string(nonempty_.size()) + ")");
    std::vector<bool> flags;
    flags.reserve(positions.size());
    std::map<Position, Box> boxes;
    Position at = 0;
    for (const Position p : positions) {
        flags.push_back(nonempty_[p]);
        // Boxes are filed under the new position: slicing {4, 4} copies a box at 4 to both 0 and
        // 1.
        if (const auto hit = boxes_.find(p); hit != boxes_.end()) boxes.emplace_hint(boxes.end(), at, hit->second);
        ++at;
    }
    return MaskSummary(std::move(flags), std::move(boxes));
}

}  // namespace tsy::alphaflow
