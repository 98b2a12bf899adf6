#include "backend/workline/card_watch.h"

#include <string>

#include "backend/base/core/logging.h"

namespace tsy::card_watch {

void driver_failed(std::string_view detail) {
    try {
        logging::get_logger("backend.card_watch")
            .error("GPU driver failure: %s (no GPU card found on this machine; no card state to record)",
                   std::string(detail));
    } catch (...) {
        // Diagnostics must never make a failure worse.
    }
}

}  // namespace tsy::card_watch
