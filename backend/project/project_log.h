#pragma once
// The project store's one logger, "backend.project".
#include "backend/base/core/logging.h"

namespace tsy::project::detail {

inline const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.project");
    return logger;
}

}  // namespace tsy::project::detail
