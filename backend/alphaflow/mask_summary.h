#pragma once
// A layer's masks for one run, reduced to what planning needs of them: per frame, whether
// the cleaned mask holds foreground, and its bounding box where it has one. No pixels.
// Positions are the 0-based indices of the run's frame list the summary was made for.
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backend/alphaflow/alphaflow.h"

namespace tsy::alphaflow {

// One frame's answer: (holds foreground, box or none).
using MaskAnswer = std::pair<bool, std::optional<Box>>;

// Immutable once made: `sliced` makes a new one. The two fields are independent: a frame
// may be flagged without a box, and keeps its box whatever its flag. A summary owns copies
// of what it was made from.
class MaskSummary {
public:
    // Stores both as given; nothing is checked (box keys are not compared with the length).
    MaskSummary(std::vector<bool> nonempty, std::map<Position, Box> boxes);

    // One answer per frame, in position order: the flags as given, and each present box
    // under its answer's own position, whatever that answer's flag.
    static MaskSummary of(const std::vector<MaskAnswer>& answers);

    const std::vector<bool>& nonempty() const { return nonempty_; }
    const std::map<Position, Box>& boxes() const { return boxes_; }

    // The number of positions.
    std::size_t size() const { return nonempty_.size(); }
    // True when no position is flagged (a summary without positions too). Not the same as
    // size() == 0: a summary of frames without foreground still has its full length.
    bool empty() const;

    // A new summary whose position j stands for `positions[j]` of this one, flag and box;
    // repeats are allowed. IndexError for a position at or past size(), before anything
    // is made.
    MaskSummary sliced(const std::vector<Position>& positions) const;

private:
    std::vector<bool> nonempty_;
    std::map<Position, Box> boxes_;
};

}  // namespace tsy::alphaflow
