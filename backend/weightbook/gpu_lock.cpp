/*
 * Keeps the hold as a flag and an owner id under a mutex that is locked only for short
 * bookkeeping, so a thread can keep the card for long while others still queue or ask questions.
 * Waiters sleep on one condition variable; unlock clears the hold and wakes them, and the first to
 * find the flag clear becomes the owner.
 */
#include "backend/weightbook/gpu_lock.h"

#include <cmath>
#include <system_error>

namespace tsy::weightbook {

void GpuLock::lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    const auto me = std::this_thread::get_id();
    if (held_ && owner_ == me)
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "the GPU lock is already held by this thread");
    ++waiters_;
    // Waking is no promise of the lock: the test runs again under the mutex, and a thread that
    // finds it taken sleeps on.
    freed_.wait(lk, [&] { return !held_; });
    --waiters_;
    held_ = true;
    owner_ = me;
}

bool GpuLock::try_lock() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (held_) return false;
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

bool GpuLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mutex_);
    const auto me = std::this_thread::get_id();
    if (held_ && owner_ == me) return false;
    ++waiters_;
    const bool freed = freed_.wait_until(lk, deadline, [&] { return !held_; });
    --waiters_;
    if (!freed) return false;
    held_ = true;
    owner_ = me;
    return true;
}

bool GpuLock::try_lock_for_seconds(double seconds) {
    // NaN, zero and negative times become a deadline of now, which still takes a free lock.
    if (std::isnan(seconds) || seconds <= 0.0) return try_lock_until(std::chrono::steady_clock::now());
    if (std::isinf(seconds)) {
        // lock() would throw for the owner, while the timed calls answer false.
        if (held_by_current_thread()) return false;
        lock();
        return true;
    }
    return try_lock_for(std::chrono::duration<double>(seconds));
}

void GpuLock::unlock() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!held_ || owner_ != std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                    "the GPU lock is not held by this thread");
        held_ = false;
        owner_ = std::thread::id{};
    }
    freed_.notify_all();
}

bool GpuLock::held_by_current_thread() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return held_ && owner_ == std::this_thread::get_id();
}

int GpuLock::waiters() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return waiters_;
}

std::optional<std::thread::id> GpuLock::owner() const {
    std::lock_guard<std::mutex> lk(mutex_);
    if (!held_) return std::nullopt;
    return owner_;
}

}  // namespace tsy::weightbook
