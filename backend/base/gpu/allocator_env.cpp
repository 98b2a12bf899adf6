/*
 * Settles the allocator options in the environment: a value holding more than white space is kept
 * and returned, otherwise `options` is stored.
 */
#include "backend/base/gpu/allocator_env.h"

#include <cstdlib>

#include "backend/base/core/values.h"

namespace tsy::allocator_env {

std::string configure_allocator(const std::string& options) {
    const char* present = std::getenv(ALLOC_CONF_ENV);
    if (present != nullptr && !values::strip_lower(present).empty()) return present;
    ::setenv(ALLOC_CONF_ENV, options.c_str(), 1);
    return options;
}

}  // namespace tsy::allocator_env
