/*
 * Keeps one process-wide list of fallback entries behind a mutex. received() drops empty input and
 * passes entries to add(), which skips repeats by a linear search; reported() hands back a copy
 * made under the lock.
 */
#include "backend/engine_host/acceleration_off.h"

#include <algorithm>
#include <mutex>

#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"

namespace tsy::acceleration_off {
namespace {

std::mutex mutex;
std::vector<Json>& store() {
    static std::vector<Json> items;
    return items;
}

// Runs with the mutex held by received(); otherwise two threads could both miss an item and store
// it twice.
void add(const Json& item) {
    auto& items = store();
    if (std::find(items.begin(), items.end(), item) != items.end()) return;
    items.push_back(item);
    logging::get_logger("backend.acceleration_off")
        .warning("an engine fell back from its accelerated plan: %s", values::str(item));
}

}  // namespace

void received(const std::optional<Json>& fallbacks) {
    if (!fallbacks || !values::truthy(*fallbacks)) return;
    std::lock_guard lock(mutex);
    if (fallbacks->is_array()) {
        for (const auto& item : *fallbacks) add(item);
    } else {
        add(*fallbacks);
    }
}

std::vector<Json> reported() {
    std::lock_guard lock(mutex);
    return store();
}

void clear() {
    std::lock_guard lock(mutex);
    store().clear();
}

}  // namespace tsy::acceleration_off
