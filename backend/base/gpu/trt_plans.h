#pragma once
// Accelerated inference plans of the engines. An engine server that had to fall back
// from an accelerated plan reports it in the data of its response under FALLBACKS_KEY;
// the parent takes that member out again before the data reaches its caller.

namespace tsy::trt_plans {

extern const char* const FALLBACKS_KEY;

}  // namespace tsy::trt_plans
