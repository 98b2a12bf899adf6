#pragma once
// The plan of one propagate command: which passes run, which session frames they are to
// cover and how many frame visits that makes (the progress total).
//
// The rules, all in session-local frame indices:
// - The coverage is the requested range cut to the session: from `start_frame` (0 when
//   none) to `end_frame` (the last frame when none), both inclusive.
// - With an anchor, the forward pass walks from the anchor to the end of the session and
//   the backward pass from the anchor down to frame 0; each covers the part of the range
//   it reaches. `forward_only` keeps only the forward pass and moves the coverage's start
//   up to the anchor; `backward_only` keeps only the backward pass and moves its end down
//   to the anchor. A pass that would reach no frame of the range is left out.
// - Without an anchor the passes start at the prompted frames, which the plan does not
//   know: each planned pass counts the whole coverage.
// - Asking for both `forward_only` and `backward_only` is refused.
// - The expected count is the sum, over the planned passes, of the range frames each
//   visits; the anchor, visited by both passes, counts twice.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::maskserver::sam3_propagation {

struct PropagationPlan {
    std::vector<std::string> directions{};
    std::int64_t coverage_start = 0;
    std::int64_t coverage_end = -1;
    std::int64_t expected_frame_count = 0;

    // The frame count of a pass that was not stopped: the frames walked. A walked frame
    // outside the coverage means the range filter let a frame through that it should not
    // have, and is refused.
    std::int64_t validate_coverage(const std::set<std::int64_t>& frames_seen) const;
};

// `start_frame`, `end_frame` and `start_frame_index` are the request's values: null or a
// whole number (a number with a fraction, or any other kind, is refused).
PropagationPlan build_propagation_plan(std::int64_t num_frames, const Json& start_frame, const Json& end_frame,
                                       const Json& start_frame_index, bool forward_only, bool backward_only);

}  // namespace tsy::maskserver::sam3_propagation
