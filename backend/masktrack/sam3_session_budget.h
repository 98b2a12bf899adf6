#pragma once
// How many tracker objects and frames one video session of the segmentation server can
// hold on the card. The server reports its memory with each prompt answer and with its
// reclaim answer; the budget learns from those readings what one object costs and
// answers whether one more object fits. Without a card every object fits and no frame
// needs to leave the card.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::sam3_session_budget {

// One memory reading of a server answer, in bytes.
struct PromptVram {
    std::int64_t demand = 0;  // what the request took on the card at its peak
    std::int64_t free = 0;    // free on the card after the request

    // The reading of an answer's "vram" report (or of the report itself):
    // demand = peak_allocated - allocated_before (never below 0), free = "free".
    // None when the answer carries no report with a free amount.
    static std::optional<PromptVram> from_response(const Json& response);
};

// Card memory of the device the sessions run on; none without a card.
struct CardInfo {
    std::int64_t total_bytes = 0;
};
using CardProbe = std::function<std::optional<CardInfo>()>;

// The probe the budget asks; the default reads the device probe. Tests inject one.
CardProbe card_probe();
void set_card_probe(CardProbe probe);
// Puts the probe back to what it was when the guard goes.
class CardProbeOverride {
public:
    explicit CardProbeOverride(CardProbe probe);
    ~CardProbeOverride();
    CardProbeOverride(const CardProbeOverride&) = delete;
    CardProbeOverride& operator=(const CardProbeOverride&) = delete;

private:
    CardProbe saved_;
};

// Headroom kept free beyond the measured need of one object.
inline constexpr double OBJECT_MARGIN = 1.25;

class ObjectBudget {
public:
    // Takes the card from the probe once, when made.
    ObjectBudget();
    explicit ObjectBudget(std::optional<CardInfo> card);

    // The readings of one object's prompts (empty entries allowed). Its demand is the
    // largest of them; the last free amount is kept.
    void observe_object(const std::vector<std::optional<PromptVram>>& readings);
    // Whether one more object fits: always without a card or before any reading; else
    // whether the free bytes (given, or the last reading's) hold needed_bytes().
    bool fits_next(std::optional<std::int64_t> free_bytes = std::nullopt) const;
    // The bytes one more object needs, none before any reading.
    std::optional<std::int64_t> needed_bytes() const;
    // How many objects came with at least one reading (0: nothing measured yet).
    std::int64_t measured() const { return measured_; }

private:
    std::optional<CardInfo> card_;
    std::optional<std::int64_t> max_demand_{};
    std::optional<std::int64_t> last_free_{};
    std::int64_t measured_ = 0;
};

// Card memory a session frame takes, and what the model holds while resident.
inline constexpr std::int64_t FRAME_BYTES = 1008LL * 1008 * 3 * 4;
inline constexpr std::int64_t MODEL_BYTES = 3584LL * 1024 * 1024;
inline constexpr std::int64_t WORK_RESERVE_BYTES = 2048LL * 1024 * 1024;

// How many frames of a session fit on the card; without a card a session never moves its
// frames, so the answer is the largest count.
std::int64_t max_session_frames(bool model_resident);
// Whether a session of `n_frames` must keep its frames in host memory.
bool needs_frame_offload(std::int64_t n_frames, bool model_resident);

}  // namespace tsy::sam3_session_budget
