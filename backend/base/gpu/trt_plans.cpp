/*
 * Collects fallback records in one process-wide list behind a mutex until a take hands them all
 * over.
 */
#include "backend/base/gpu/trt_plans.h"

#include <mutex>

namespace tsy::trt_plans {

const char* const FALLBACKS_KEY = "trt_fallbacks";

namespace {
std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}
Json& pending() {
    static Json list = Json::array();
    return list;
}
}  // namespace

void note_fallback(const Json& fallback) {
    std::lock_guard lock(pending_mutex());
    pending().push_back(fallback);
}

Json take_fallbacks() {
    std::lock_guard lock(pending_mutex());
    Json taken = Json::array();
    // Swapped under the lock, so no record is lost or handed over twice.
    taken.swap(pending());
    return taken;
}

}  // namespace tsy::trt_plans
