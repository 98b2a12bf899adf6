#include "cli/maskserver/video/sam3_propagation.h"

#include <algorithm>

#include "backend/base/core/errors.h"

namespace tsy::maskserver::sam3_propagation {

namespace {

std::optional<std::int64_t> whole(const Json& v, const char* key) {
    if (v.is_null()) return std::nullopt;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    }
    throw ValueError(std::string("propagation plan: ") + key + " must be a whole frame index, not " + v.dump());
}

std::int64_t span(std::int64_t lo, std::int64_t hi) { return hi >= lo ? hi - lo + 1 : 0; }

}  // namespace

std::int64_t PropagationPlan::validate_coverage(const std::set<std::int64_t>& frames_seen) const {
    for (const std::int64_t f : frames_seen)
        if (f < coverage_start || f > coverage_end)
            throw ValueError("propagation walked frame " + std::to_string(f) + " outside its coverage " +
                             std::to_string(coverage_start) + "-" + std::to_string(coverage_end));
    return static_cast<std::int64_t>(frames_seen.size());
}

PropagationPlan build_propagation_plan(std::int64_t num_frames, const Json& start_frame, const Json& end_frame,
                                       const Json& start_frame_index, bool forward_only, bool backward_only) {
    if (forward_only && backward_only)
        throw ValueError("propagation plan: forward_only and backward_only exclude each other");
    const auto s = whole(start_frame, "start_frame");
    const auto e = whole(end_frame, "end_frame");
    const auto a = whole(start_frame_index, "start_frame_index");
    PropagationPlan plan;
    const std::int64_t last = num_frames - 1;
    plan.coverage_start = std::max<std::int64_t>(s.value_or(0), 0);
    plan.coverage_end = std::min<std::int64_t>(e.value_or(last), last);
    const bool want_forward = !backward_only;
    const bool want_backward = !forward_only;
    if (!a) {
        const std::int64_t n = span(plan.coverage_start, plan.coverage_end);
        if (want_forward) plan.directions.emplace_back("forward");
        if (want_backward) plan.directions.emplace_back("backward");
        plan.expected_frame_count = n * static_cast<std::int64_t>(plan.directions.size());
        return plan;
    }
    const std::int64_t fwd = span(std::max(*a, plan.coverage_start), plan.coverage_end);
    const std::int64_t bwd = span(plan.coverage_start, std::min(*a, plan.coverage_end));
    if (want_forward && (fwd > 0 || num_frames == 0)) plan.directions.emplace_back("forward");
    if (want_backward && (bwd > 0 || num_frames == 0)) plan.directions.emplace_back("backward");
    if (forward_only) plan.coverage_start = std::max(plan.coverage_start, *a);
    if (backward_only) plan.coverage_end = std::min(plan.coverage_end, *a);
    plan.expected_frame_count = (want_forward ? fwd : 0) + (want_backward ? bwd : 0);
    return plan;
}

}  // namespace tsy::maskserver::sam3_propagation
