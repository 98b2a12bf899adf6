#pragma once
// A callback that one thread sets and others call: the slot hands out a copy, so the
// callback runs without the slot's lock held and may itself set the slot again.
#include <cstddef>
#include <mutex>
#include <utility>

namespace tsy {

template <class F>
class CallbackSlot {
public:
    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    CallbackSlot& operator=(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f_ = std::move(f);
        return *this;
    }
    CallbackSlot& operator=(std::nullptr_t) { return *this = F{}; }
    // A copy, to be called without the slot's lock.
    F get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f_;
    }
    explicit operator bool() const { return static_cast<bool>(get()); }

private:
    mutable std::mutex mutex_;
    F f_;
};

}  // namespace tsy
