/*
 * Reads and writes the stored switch that decides whether new jobs start on their own, falling
 * back to on when reading it throws a standard exception.
 */
#include "backend/workline/queue_settings.h"

#include <exception>
#include <string>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"

namespace tsy::queue_settings {

bool queue_auto_start_enabled() {
    const std::string key(AUTO_START_KEY);
    try {
        return values::truthy(app_paths::app_settings()->value(key, true));
    } catch (const std::exception& e) {
        logging::get_logger("backend.queue_settings")
            .warning("Cannot read the queue's auto-start setting (%s); new jobs start on their own",
                     e.what());
        return true;
    }
}

// Nothing is caught here, unlike in the read, so an exception from the settings store reaches the
// caller.
void set_queue_auto_start_enabled(bool enabled) {
    app_paths::app_settings()->set_value(std::string(AUTO_START_KEY), enabled);
}

}  // namespace tsy::queue_settings
