#pragma once
// The GPU lock: one plain, non-re-entrant hold on the graphics card that knows its owner.
// Only the thread that holds it may let it go, and any thread can ask who holds it, so a
// model switch can tell whether its own thread holds the lock before it lets go for a
// drain. A second take by the owner is refused instead of dead-locking.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tsy::weightbook {

class GpuLock {
public:
    GpuLock() = default;
    GpuLock(const GpuLock&) = delete;
    GpuLock& operator=(const GpuLock&) = delete;

    // Blocks until the lock is free. Raises std::system_error
    // (resource_deadlock_would_occur) when the calling thread already holds it.
    void lock();
    bool try_lock();
    // Waits at most until the deadline; false at once when the calling thread already
    // holds the lock (it is not re-entrant) and false when the time ran out.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline);
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }
    bool try_lock_for_seconds(double seconds);
    // Raises std::system_error (operation_not_permitted) when the calling thread does not
    // hold the lock; the hold of another thread is never touched.
    void unlock();

    bool held_by_current_thread() const;
    // The thread that holds the lock, none when it is free.
    std::optional<std::thread::id> owner() const;
    // How many threads wait for the lock now.
    int waiters() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
    int waiters_ = 0;
    std::thread::id owner_{};
};

}  // namespace tsy::weightbook
