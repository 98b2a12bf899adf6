#pragma once
// Operations of the engine that callers may replace for a while (a class's building
// entry, a module's writer), and the guard that puts the previous one back however its
// scope ends.
#include <utility>

#include "backend/base/core/callback_slot.h"

namespace tsy::erase_cpu {

template <class F>
class ScopedReplacement {
public:
    ScopedReplacement(CallbackSlot<F>& slot, F replacement) : slot_(slot), saved_(slot.get()) {
        slot_ = std::move(replacement);
    }
    ~ScopedReplacement() { slot_ = std::move(saved_); }
    ScopedReplacement(const ScopedReplacement&) = delete;
    ScopedReplacement& operator=(const ScopedReplacement&) = delete;

private:
    CallbackSlot<F>& slot_;
    F saved_;
};

}  // namespace tsy::erase_cpu
