#pragma once
// The VRAM guard of a propagation: stops a pass in order, with a resume frame, before the
// card runs out of memory, instead of letting an out-of-memory error end it anywhere.
//
// The rule. A sample is under pressure when the card's free memory is below
// `min_free_gib`, when the share of the card that the allocator holds (reserved) is above
// `max_reserved_ratio`, or when any of the process's memory has spilled off the card to
// host memory (the driver does that instead of failing, and the run then crawls). One
// sample under pressure is not enough: `observe` decides to stop after
// `consecutive_samples` samples under pressure in a row, so that a short peak passes.
// A sample without pressure starts the count again, as does `reset`.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "backend/base/core/json.h"
#include "cli/maskserver/vram_guard.h"

namespace tsy::maskserver::sam3_vram_guard {

struct VRAMStopDecision {
    std::int64_t frame_index = 0;
    std::string direction{};
    VRAMSnapshot snapshot{};
    std::string reason{};

    // {"frame_index", "direction", "reason", "allocated_gb", "reserved_gb", "free_gb",
    // "reserved_ratio"}; GiB figures rounded to 3 decimals, the ratio to 4.
    Json to_dict() const;
};

class VRAMGuard {
public:
    VRAMGuard(bool enabled = true, double min_free_gib = 0.5, double max_reserved_ratio = 0.94,
              std::int64_t consecutive_samples = 3);

    std::optional<VRAMStopDecision> observe(const VRAMSnapshot& snapshot, std::int64_t frame_index,
                                            const std::string& direction, std::int64_t spilled_bytes = 0);
    bool is_under_pressure(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes = 0) const;
    void reset() { pressured_ = 0; }

    bool enabled;
    double min_free_gib;
    double max_reserved_ratio;
    std::int64_t consecutive_samples;

private:
    std::string why(const VRAMSnapshot& snapshot, std::int64_t spilled_bytes) const;
    std::int64_t pressured_ = 0;
};

// Whether a failure is the card running out of memory, by its text.
bool looks_like_cuda_oom(const std::exception& exc);

}  // namespace tsy::maskserver::sam3_vram_guard
