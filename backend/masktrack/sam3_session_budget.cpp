/*
 * Turns the server's memory reports into an estimate of what one more object costs, and the card's
 * size into a frame limit. Parsed readings feed ObjectBudget, which compares the largest demand
 * with the latest free amount. The card comes from a replaceable probe in one slot shared by the
 * process; a budget asks it once, the frame functions on every call.
 */
#include "backend/masktrack/sam3_session_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "backend/base/gpu/vram_probe.h"

namespace tsy::sam3_session_budget {

namespace {

std::optional<std::int64_t> bytes_of(const Json& report, const char* key) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    // NaN and infinity have no integer value, so the cast below must not see them.
    if (!std::isfinite(v)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<CardInfo> probe_device() {
    const auto snap = vram_probe::vram_snapshot();
    if (!snap.available || snap.total_gb <= 0.0) return std::nullopt;
    return CardInfo{static_cast<std::int64_t>(snap.total_gb * 1073741824.0)};
}

std::mutex& probe_mutex() {
    static std::mutex m;
    return m;
}
CardProbe& probe_slot() {
    static CardProbe probe = &probe_device;
    return probe;
}

}  // namespace

std::optional<PromptVram> PromptVram::from_response(const Json& response) {
    if (!response.is_object()) return std::nullopt;
    const Json* report = &response;
    if (auto it = response.find("vram"); it != response.end()) {
        // A "vram" entry that is no object means no reading; the top level is not tried instead.
        if (!it->is_object()) return std::nullopt;
        report = &*it;
    }
    const auto free = bytes_of(*report, "free");
    if (!free) return std::nullopt;
    PromptVram r;
    r.free = *free;
    const auto peak = bytes_of(*report, "peak_allocated");
    const auto before = bytes_of(*report, "allocated_before");
    // Demand stays 0 unless both amounts are there, yet the reading still counts for its free
    // bytes.
    if (peak && before) r.demand = std::max<std::int64_t>(0, *peak - *before);
    return r;
}

CardProbe card_probe() {
    std::lock_guard lock(probe_mutex());
    // Returns a copy, so callers run the probe after the lock is released.
    return probe_slot();
}

void set_card_probe(CardProbe probe) {
    std::lock_guard lock(probe_mutex());
    probe_slot() = probe ? std::move(probe) : CardProbe(&probe_device);
}

// The old probe is saved in the initializer, before the body replaces it. Nested overrides must
// end in reverse order.
CardProbeOverride::CardProbeOverride(CardProbe probe) : saved_(card_probe()) { set_card_probe(std::move(probe)); }
CardProbeOverride::~CardProbeOverride() { set_card_probe(std::move(saved_)); }

ObjectBudget::ObjectBudget() : card_(card_probe()()) {}
ObjectBudget::ObjectBudget(std::optional<CardInfo> card) : card_(card) {}

void ObjectBudget::observe_object(const std::vector<std::optional<PromptVram>>& readings) {
    bool read = false;
    for (const auto& r : readings) {
        if (!r) continue;
        // The demand only grows, while the free amount below follows the newest reading.
        max_demand_ = std::max(max_demand_.value_or(0), r->demand);
        last_free_ = r->free;
        read = true;
    }
    if (read) ++measured_;
}

std::optional<std::int64_t> ObjectBudget::needed_bytes() const {
    if (!max_demand_) return std::nullopt;
    // Rounds up: a demand of 1,000,001 bytes needs 1,250,002.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(*max_demand_) * OBJECT_MARGIN));
}

bool ObjectBudget::fits_next(std::optional<std::int64_t> free_bytes) const {
    if (!card_) return true;
    const auto need = needed_bytes();
    if (!need) return true;
    const auto free = free_bytes ? free_bytes : last_free_;
    if (!free) return true;
    return *free >= *need;
}

std::int64_t max_session_frames(bool model_resident) {
    const auto card = card_probe()();
    if (!card) return std::numeric_limits<std::int64_t>::max();
    // An 8 GiB card with the model resident leaves 2560 MiB, which is 220 frames; without the
    // model 6144 MiB gives 528. A card smaller than the reserves goes negative here and ends as 0.
    std::int64_t room = card->total_bytes - WORK_RESERVE_BYTES - (model_resident ? MODEL_BYTES : 0);
    return std::max<std::int64_t>(0, room / FRAME_BYTES);
}

bool needs_frame_offload(std::int64_t n_frames, bool model_resident) {
    if (!card_probe()()) return false;
    return n_frames > max_session_frames(model_resident);
}

}  // namespace tsy::sam3_session_budget
