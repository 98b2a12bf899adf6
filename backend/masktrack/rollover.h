#pragma once
// What a track decides when the server stopped a propagation for lack of card memory:
// restart from the resume checkpoints the partial save just made, or give up. A restart
// that would meet the same stop again, or that has nothing to resume from, only burns
// sessions; so does one past the job's rollover limit.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::masktrack::detail {

// (direction, frame index) of a stop point; -1 stands for a stop without a frame.
using StopPoint = std::pair<std::string, std::int64_t>;

// The stop points the session's resume checkpoints stand on now: each checkpoint's
// "direction" as text ("" when missing or empty) and its "frame_index" as an integer (-1
// when missing).
std::set<StopPoint> seen_stops(const std::vector<Json>& resume_checkpoints);

struct RolloverVerdict {
    // The stop's direction, or the call's own when the stop names none.
    std::string stop_direction{};
    std::optional<std::int64_t> resume_frame{};
    // The rollover count the restart would carry.
    std::int64_t next_count = 0;
    bool give_up = false;
    // Why it gave up, translated; empty for a restart.
    std::string reason{};
};

// Judges one stop record against the stop points seen before the partial save, the number
// of checkpoints the save let the session apply, the rollovers already done in this job
// and the call's normalised direction.
RolloverVerdict judge_rollover(const Json& stop, const std::set<StopPoint>& seen, std::int64_t applied_count,
                               std::int64_t rollover_count, const std::string& track_direction);

// "Job cancelled for '<clip>' at frame <frame>" (None without a frame): the cancellation a
// give-up raises, naming where a later track would resume.
std::string rollover_cancel_text(const std::string& clip_name, const std::optional<std::int64_t>& resume_frame);

}  // namespace tsy::masktrack::detail
