#pragma once
// Shared by the library's sources: its logger and the engine's name in its texts.
#include "backend/base/core/logging.h"

namespace tsy::holefill {

// The engine's name in the run's messages and log lines.
inline constexpr const char* ENGINE_LABEL = "VOID";

namespace detail {
const logging::Logger& log();
}  // namespace detail

}  // namespace tsy::holefill
