#include "backend/alphaflow/alphaflow.h"

#include "backend/weightbook/weightbook.h"

namespace tsy::alphaflow {

const fs::path& BASE_DIR() { return weightbook::detail::BASE_DIR(); }

const logging::Logger& logger() {
    static const logging::Logger log = logging::get_logger(LOGGER_NAME);
    return log;
}

}  // namespace tsy::alphaflow
