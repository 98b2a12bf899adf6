#pragma once
// A free-RAM share of the test's choosing, for the in-process tests of the segmentation
// server: what decoded frames and resident weights may take.
#include <cstdint>
#include <functional>

#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver::test_support {

// Puts a budget source in place for the length of a scope.
class ScopedBudget {
public:
    explicit ScopedBudget(std::int64_t bytes) : ScopedBudget(std::function<std::int64_t()>([bytes] { return bytes; })) {}
    // A share read afresh from `source` at every look, as the room of a process changes.
    explicit ScopedBudget(std::function<std::int64_t()> source) : saved_(detail::ram_budget_source()) {
        detail::ram_budget_source() = std::move(source);
    }
    ~ScopedBudget() { detail::ram_budget_source() = saved_; }
    ScopedBudget(const ScopedBudget&) = delete;
    ScopedBudget& operator=(const ScopedBudget&) = delete;

private:
    std::function<std::int64_t()> saved_;
};

}  // namespace tsy::maskserver::test_support
