/*
 * Compares stop points as (direction, frame) pairs to decide whether another session can get past
 * the place where the last one ended. The pairs collected from the old checkpoints go into the
 * judgement of a new stop, and the verdict's frame can then be named in a cancellation text.
 * Nothing is kept between calls, so the caller carries the rollover count.
 */
#include "backend/masktrack/rollover.h"

#include <fmt/format.h>

#include "backend/base/core/json_fields.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack::detail {

namespace {

}  // namespace

std::set<StopPoint> seen_stops(const std::vector<Json>& resume_checkpoints) {
    std::set<StopPoint> seen;
    for (const Json& checkpoint : resume_checkpoints) {
        const Json* direction = json_fields::find(checkpoint, "direction");
        const Json* frame = json_fields::find(checkpoint, "frame_index");
        // The -1 must match the one judge_rollover uses for a stop without a frame, or two such
        // stops in one direction would never compare equal.
        seen.emplace(direction && values::truthy(*direction) ? values::str(*direction) : std::string(),
                     frame ? values::to_int(*frame) : -1);
    }
    return seen;
}

RolloverVerdict judge_rollover(const Json& stop, const std::set<StopPoint>& seen, std::int64_t applied_count,
                               std::int64_t rollover_count, const std::string& track_direction) {
    RolloverVerdict v;
    const Json* direction = json_fields::find(stop, "direction");
    v.stop_direction = direction && values::truthy(*direction) ? values::str(*direction) : track_direction;
    if (const Json* frame = json_fields::find(stop, "resume_frame"); frame && !frame->is_null())
        v.resume_frame = values::to_int(*frame);
    v.next_count = rollover_count + 1;
    // A stop point that was a checkpoint before this save means the fresh session stopped
    // where the last one did.
    const bool is_new_stop = !seen.contains({v.stop_direction, v.resume_frame.value_or(-1)});
    const bool directed = v.stop_direction == "forward" || v.stop_direction == "backward";
    // The first condition that holds gives the reason, so a save that applied nothing is reported
    // as that even when the limit is passed too. A count equal to MAX_VRAM_ROLLOVERS still
    // restarts; only a larger one gives up.
    if (applied_count <= 0)
        v.reason = tsy_text::tr("no valid resume mask");
    else if (!is_new_stop)
        v.reason = tsy_text::tr("fresh session made no frame progress");
    else if (!directed || v.next_count > MAX_VRAM_ROLLOVERS)
        // A stop the restart cannot resume in either direction is reported as the limit too.
        v.reason = tsy_text::tr("rollover limit {limit} reached", "", {{"limit", MAX_VRAM_ROLLOVERS}});
    v.give_up = !v.reason.empty();
    return v;
}

std::string rollover_cancel_text(const std::string& clip_name, const std::optional<std::int64_t>& resume_frame) {
    return fmt::format("Job cancelled for '{}' at frame {}", clip_name,
                       resume_frame ? std::to_string(*resume_frame) : std::string("None"));
}

}  // namespace tsy::masktrack::detail
