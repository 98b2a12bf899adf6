/*
 * Judges memory samples one at a time and decides when a pass must stop. `observe` asks `why` for
 * the first limit that a sample breaks; an empty text means no pressure and clears the streak held
 * in `pressured_`. Because the streak lives in the guard, samples of one pass have to reach the
 * same object in the order they were taken. The resulting decision carries the last sample, and
 * `to_dict` rounds its figures for the answer.
 */
#include "cli/maskserver/video/sam3_vram_guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "backend/base/core/values.h"
#include "backend/base/gpu/cuda_context.h"

namespace tsy::maskserver::sam3_vram_guard {

Json VRAMStopDecision::to_dict() const {
    Json d = Json::object();
    d["frame_index"] = frame_index;
    d["direction"] = direction;
    d["reason"] = reason;
    d["allocated_gb"] = values::round_to(snapshot.allocated_gib(), 3);
    d["reserved_gb"] = values::round_to(snapshot.reserved_gib(), 3);
    d["free_gb"] = values::round_to(snapshot.free_gib(), 3);
    d["reserved_ratio"] = values::round_to(snapshot.reserved_ratio(), 4);
    return d;
}

// A sample count of 0 or less is raised to 1, so the first sample under pressure then stops the
// pass.
VRAMGuard::VRAMGuard(bool enabled_, double min_free_gib_, double max_reserved_ratio_, std::int64_t consecutive_samples_)
    : enabled(enabled_),
      min_free_gib(min_free_gib_),
      max_reserved_ratio(max_reserved_ratio_),
      consecutive_samples(std::max<std::int64_t>(consecutive_samples_, 1)) {}

bool VRAMGuard::is_under_pressure(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const {
    return !why(snapshot, spilled_bytes).empty();
}

std::string VRAMGuard::why(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const {
    // Spilled memory is tested first and needs no card size; the two limits below are skipped when
    // `total_bytes` is 0.
    if (spilled_bytes > 0)
        return fmt::format("{:.2f} GiB spilled to host memory", static_cast<double>(spilled_bytes) / VRAMSnapshot::GiB);
    if (snapshot.total_bytes > 0 && snapshot.free_gib() < min_free_gib)
        return fmt::format("{:.2f} GiB free, below {:.2f} GiB", snapshot.free_gib(), min_free_gib);
    if (snapshot.total_bytes > 0 && snapshot.reserved_ratio() > max_reserved_ratio)
        return fmt::format("{:.1f}% of the card reserved, above {:.1f}%", snapshot.reserved_ratio() * 100.0,
                           max_reserved_ratio * 100.0);
    return {};
}

std::optional<VRAMStopDecision> VRAMGuard::observe(const VRAMSnapshot& snapshot, std::int64_t frame_index,
                                                   const std::string& direction, std::int64_t spilled_bytes) {
    if (!enabled) return std::nullopt;
    const std::string reason = why(snapshot, spilled_bytes);
    if (reason.empty()) {
        pressured_ = 0;
        return std::nullopt;
    }
    // With a limit of 3, samples one and two give nothing and the third decides. The count is not
    // cleared by a decision, so a fourth sample under pressure decides again.
    if (++pressured_ < consecutive_samples) return std::nullopt;
    return VRAMStopDecision{frame_index, direction, snapshot,
                            "VRAM guard: " + reason + " for " + std::to_string(pressured_) + " sample(s) in a row"};
}

bool looks_like_cuda_oom(const std::exception& exc) { return cuda_context::is_oom_text(exc.what()); }

}  // namespace tsy::maskserver::sam3_vram_guard
