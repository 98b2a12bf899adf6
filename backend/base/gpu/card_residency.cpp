#include "backend/base/gpu/card_residency.h"

#include <utility>

namespace tsy::card_residency {

std::string Finding::line() const { return "video memory short: " + summary; }

ShortageGuard::ShortageGuard(ChildPid child_pid, OnFound on_found)
    : child_pid_(std::move(child_pid)), on_found_(std::move(on_found)) {
    // Without a device memory probe (no CUDA in this build) there is nothing to watch.
    active_ = false;
}

std::optional<Finding> ShortageGuard::poll() {
    if (ended_ || !active_) return std::nullopt;
    return std::nullopt;
}

void ShortageGuard::progress(std::int64_t count) { last_progress_ = count; }

void ShortageGuard::end() { ended_ = true; }

ProcessCardMemory::ProcessCardMemory(pid_t pid, Reader reader) : pid_(pid), reader_(std::move(reader)) {}

std::optional<std::pair<std::int64_t, std::int64_t>> ProcessCardMemory::read() const {
    if (!reader_) return std::nullopt;  // no per-process card counters in this build
    return reader_(pid_);
}

}  // namespace tsy::card_residency
