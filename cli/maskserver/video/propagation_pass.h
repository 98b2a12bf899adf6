#pragma once
// The state one propagate command shares between its passes and the small functions it
// runs per frame: progress with pace and time left, the memory spilled off the card since
// the run began, the VRAM guard's observation with one reclaim before it stops a pass, and
// the hook the video model calls before each frame. The propagation run fills it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "backend/base/core/json.h"
#include "backend/base/gpu/card_residency.h"
#include "cli/maskserver/video/sam3_vram_guard.h"

namespace tsy::maskserver {

class SAM3Server;

struct PropagationRun {
    using Clock = std::chrono::steady_clock;
    using Reading = std::optional<std::pair<std::int64_t, std::int64_t>>;

    PropagationRun(SAM3Server& server, Json req_id, sam3_vram_guard::VRAMGuard guard = {});

    SAM3Server* server;
    Json req_id;
    std::int64_t plan_frame_total = 0;
    std::set<std::int64_t> frames_seen{};
    std::set<std::pair<bool, std::int64_t>> work_seen{};
    Clock::time_point t_prop_start = Clock::now();
    sam3_vram_guard::VRAMGuard vram_guard;
    std::shared_ptr<card_residency::ProcessCardMemory> residency{};
    Reading residency_base{};
    std::int64_t frame_offset = 0;
    std::optional<sam3_vram_guard::VRAMStopDecision> guard_stop_decision{};

    // One progress message: the work done of the planned total, the pace and the time left.
    void _emit_progress();
    // A frame a pass reached inside the requested range: one progress message the first
    // time the pass's direction reaches it.
    void _saw_frame(bool reverse, std::int64_t frame_idx);
    // Bytes spilled off the card since the first reading; 0 without readings.
    std::int64_t _spilled() const;
    // A stop decision for the published frame `frame_idx`, or none to go on.
    std::optional<sam3_vram_guard::VRAMStopDecision> _observe_vram_guard(std::int64_t frame_idx,
                                                                        const std::string& direction);
    // The pre-frame hook of a pass: true to stop before the session frame `local_frame_idx`.
    bool _before_propagate_frame(std::int64_t local_frame_idx, bool runtime_reverse, const std::string& direction);

    // The progress text for `done` of `total` after `elapsed` seconds with `shown` frames.
    static std::string progress_text(std::int64_t shown, std::int64_t total, double per_frame, double eta);
};

}  // namespace tsy::maskserver
