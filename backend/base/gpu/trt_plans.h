#pragma once
// Accelerated inference plans of the engines. An engine server that had to fall back
// from an accelerated plan notes it; the next response it writes carries the notes in its
// data under FALLBACKS_KEY, and the parent takes that member out again before the data
// reaches its caller.
#include "backend/base/core/json.h"

namespace tsy::trt_plans {

extern const char* const FALLBACKS_KEY;

// Notes one fallback (a record saying which plan was left and why) for the next response.
// Thread-safe.
void note_fallback(const Json& fallback);

// The fallbacks noted since the last call, oldest first, as a JSON list (empty when there
// are none); they are handed over once. Thread-safe.
Json take_fallbacks();

}  // namespace tsy::trt_plans
