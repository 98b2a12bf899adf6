/*
 * Settles whether a layer may be lowered by calling the installed answerer or, when there is none,
 * reading a setting; a refusal is logged and thrown. The answerer sits in one process-wide slot
 * behind a mutex, which guards swap and restore.
 */
#include "backend/base/jobs/memory_preflight.h"

#include <mutex>
#include <utility>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"

namespace tsy::memory_preflight {

namespace {

std::mutex g_mutex;
LowerAnswer g_answer;

// Hands out a copy, so ask_lower calls the answerer with the mutex released and a slow answer does
// not block guards.
LowerAnswer current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_answer;
}

bool setting_consents() {
    const Json value = app_paths::app_settings()->value(std::string(LOWER_TO_FIT_SETTING), false);
    // A value that is not a boolean, such as 1, counts as refusal instead of making get throw.
    return value.is_boolean() && value.get<bool>();
}

std::string size_text(const Json& size) {
    // A null or a list of another length becomes "?", so a missing size still logs.
    if (!size.is_array() || size.size() != 2) return "?";
    return values::str(size[0]) + "x" + values::str(size[1]);
}

}  // namespace

void ask_lower(progress::ProgressContext* ctx, const std::string& layer_name, const Json& answer) {
    const LowerAnswer answerer = current();
    const bool consent = answerer ? answerer(ctx, layer_name, answer) : setting_consents();
    const Json input = answer.is_object() ? answer.value("input", Json(nullptr)) : Json(nullptr);
    const Json fitted = answer.is_object() ? answer.value("fitted", Json(nullptr)) : Json(nullptr);
    const std::string clip = ctx ? ctx->clip_name : std::string();
    if (!consent) {
        logging::get_logger("backend.memory_preflight")
            .info("Layer '%s' of '%s' does not fit the card at %s; lowering refused", layer_name, clip,
                  size_text(input));
        throw JobCancelledError("Job cancelled for '" + clip + "' at frame 0: layer '" + layer_name +
                                "' does not fit the card");
    }
    logging::get_logger("backend.memory_preflight")
        .info("Layer '%s' of '%s' does not fit the card at %s; lowering to %s agreed", layer_name, clip,
              size_text(input), size_text(fitted));
}

LowerAnswerGuard::LowerAnswerGuard(LowerAnswer answer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    previous_ = std::exchange(g_answer, std::move(answer));
}

// Guards must end in reverse order of creation: if A ended before a later B, B would put A's
// answer back.
LowerAnswerGuard::~LowerAnswerGuard() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answer = std::move(previous_);
}

}  // namespace tsy::memory_preflight
