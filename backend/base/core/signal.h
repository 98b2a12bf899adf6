#pragma once
// A typed change signal. Receivers connect a callable and get a token back, which they
// later hand to disconnect. emit calls every connected receiver synchronously, on the
// emitting thread, in the order they were connected. With nothing connected, emit does
// nothing: this is what a headless build (no desktop toolkit) gets.
//
// Thread safety: connect, disconnect and emit may be called from any thread. emit calls
// a snapshot of the receivers taken under the lock and calls them with the lock released,
// so a receiver may connect or disconnect (itself included) while it runs; a receiver
// disconnected by another thread during an emit may still receive that one emit.
// An exception thrown by a receiver ends the emit and reaches the emitter.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tsy {

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    using Token = std::uint64_t;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Connects `slot`; an empty callable is not connected and gets token 0.
    Token connect(Slot slot) {
        if (!slot) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        Token token = ++last_token_;
        slots_.push_back({token, std::make_shared<Slot>(std::move(slot))});
        return token;
    }

    // True when the token named a connected receiver; unknown tokens (0 included) are ignored.
    bool disconnect(Token token) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->first == token) {
                slots_.erase(it);
                return true;
            }
        }
        return false;
    }

    void disconnect_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.clear();
    }

    std::size_t receiver_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_.size();
    }

    void emit(Args... args) const {
        std::vector<std::shared_ptr<Slot>> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (slots_.empty()) return;
            snapshot.reserve(slots_.size());
            for (const auto& entry : slots_) snapshot.push_back(entry.second);
        }
        for (const auto& slot : snapshot) (*slot)(args...);
    }

    void operator()(Args... args) const { emit(std::move(args)...); }

private:
    mutable std::mutex mutex_;
    Token last_token_ = 0;
    std::vector<std::pair<Token, std::shared_ptr<Slot>>> slots_;
};

}  // namespace tsy
