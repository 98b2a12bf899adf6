#include "cli/maskserver/video/propagation_pass.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend/base/core/tsy_text.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/server.h"

namespace tsy::maskserver {

PropagationRun::PropagationRun(SAM3Server& server_, Json req_id_, sam3_vram_guard::VRAMGuard guard)
    : server(&server_), req_id(std::move(req_id_)), vram_guard(guard) {}

std::string PropagationRun::progress_text(std::int64_t shown, std::int64_t total, double per_frame, double eta) {
    const auto whole = static_cast<std::int64_t>(eta);
    return fmt::format("Frame {}/{} - {:.2f}s/frame - ETA {}:{:02d}", shown, total, per_frame, whole / 60, whole % 60);
}

void PropagationRun::_emit_progress() {
    auto done = static_cast<std::int64_t>(work_seen.size());
    if (plan_frame_total <= 0 || done == 0) return;
    done = std::min(done, plan_frame_total);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t_prop_start).count();
    const double per_frame = elapsed / static_cast<double>(std::max<std::int64_t>(done, 1));
    const double eta = per_frame * static_cast<double>(std::max<std::int64_t>(plan_frame_total - done, 0));
    const std::int64_t shown = std::min(static_cast<std::int64_t>(frames_seen.size()), plan_frame_total);
    server->_respond(req_id, Json{{"type", "progress"},
                                  {"current", done},
                                  {"total", plan_frame_total},
                                  {"message", tsy_text::not_text(progress_text(shown, plan_frame_total, per_frame, eta))}});
}

void PropagationRun::_saw_frame(bool reverse, std::int64_t frame_idx) {
    frames_seen.insert(frame_idx);
    if (work_seen.insert({reverse, frame_idx}).second) _emit_progress();
}

std::int64_t PropagationRun::_spilled() const {
    if (!residency || !residency_base) return 0;
    const Reading now = residency->read();
    if (!now) return 0;
    return std::max<std::int64_t>(now->second - residency_base->second, 0);
}

std::optional<sam3_vram_guard::VRAMStopDecision> PropagationRun::_observe_vram_guard(std::int64_t frame_idx,
                                                                                    const std::string& direction) {
    if (!vram_guard.enabled) return std::nullopt;
    const std::optional<VRAMSnapshot> first = server->_sample_vram();
    if (!first) return std::nullopt;
    std::optional<sam3_vram_guard::VRAMStopDecision> decision =
        vram_guard.observe(*first, frame_idx, direction, _spilled());
    if (!decision) return std::nullopt;
    // One reclaim before the pass is stopped: tensors freed as their owners let go, then
    // the allocator's cached blocks that hold none.
    device_probe::probe()->empty_cache();
    const std::optional<VRAMSnapshot> second = server->_sample_vram();
    if (!second) return decision;
    if (vram_guard.is_under_pressure(*second, _spilled()))
        return sam3_vram_guard::VRAMStopDecision{decision->frame_index, decision->direction, *second,
                                                 decision->reason + "; pressure remained after allocator reclaim"};
    debug(fmt::format("[VRAM GUARD] allocator reclaim restored {:.2f} GiB free; continuing", second->free_gib()));
    vram_guard.reset();
    return std::nullopt;
}

bool PropagationRun::_before_propagate_frame(std::int64_t local_frame_idx, bool, const std::string& direction) {
    if (guard_stop_decision) return true;
    guard_stop_decision = _observe_vram_guard(local_frame_idx + frame_offset, direction);
    return guard_stop_decision.has_value();
}

}  // namespace tsy::maskserver
