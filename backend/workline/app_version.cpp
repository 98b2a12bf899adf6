/*
 * Keeps one process-wide atomic flag, off at start, that can be read or set from different threads
 * without a lock.
 */
#include "backend/workline/app_version.h"

#include <atomic>

namespace tsy::app_version {
namespace {
std::atomic<bool> local_only_build{false};
}  // namespace

bool local_only() { return local_only_build.load(); }
void set_local_only(bool local) { local_only_build.store(local); }

}  // namespace tsy::app_version
