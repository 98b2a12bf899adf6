#pragma once
// The operator's say when a layer does not fit the card: a soft-matte run that learns from
// the matting host's memory preflight that a layer's input is too large asks here whether
// the layer may be made at the largest input the card holds. A normal return is consent;
// a refusal raises, and the job ends as cancelled.
//
// The answer comes from the answerer in place (the desktop application puts one that asks
// the operator); without one, from the setting LOWER_TO_FIT_SETTING (true: consent), which
// a headless installation sets. Unset, the layer is not lowered.
#include <functional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"
#include "backend/base/jobs/progress.h"

namespace tsy::memory_preflight {

// The setting that answers for a headless installation.
inline constexpr std::string_view LOWER_TO_FIT_SETTING = "matting/lower_to_fit_when_short";

// (job context or none, layer name, the host's preflight answer) -> consent.
using LowerAnswer = std::function<bool(progress::ProgressContext*, const std::string&, const Json&)>;

// Asks about `layer_name`, whose input does not fit (`answer` holds "input", "fitted",
// "required", "room" and "frames"). Returns on consent; raises JobCancelledError naming
// the clip (the context's clip name) on a refusal. Failures of the answerer pass.
void ask_lower(progress::ProgressContext* ctx, const std::string& layer_name, const Json& answer);

// Puts `answer` in place of the operator for its lifetime (the application's question, or
// a test's); the previous one comes back after.
class LowerAnswerGuard {
public:
    explicit LowerAnswerGuard(LowerAnswer answer);
    ~LowerAnswerGuard();
    LowerAnswerGuard(const LowerAnswerGuard&) = delete;
    LowerAnswerGuard& operator=(const LowerAnswerGuard&) = delete;

private:
    LowerAnswer previous_;
};

}  // namespace tsy::memory_preflight
