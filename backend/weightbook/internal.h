#pragma once
// What the residency's sources share and nobody else needs.
#include <exception>
#include <string>

#include "backend/base/core/logging.h"

namespace tsy::weightbook::detail {

// The module's logger, "backend.weightbook".
const logging::Logger& log();

// A log message with the failure that it reports on the lines after it.
std::string with_failure(const std::string& message, const std::exception& e);

// Seconds on a monotonic clock.
double monotonic();

}  // namespace tsy::weightbook::detail
