#pragma once
// A reading of the card's memory as the segmentation server's memory guards and reports
// take it.
#include <cstdint>

namespace tsy::maskserver {

struct VRAMSnapshot {
    static constexpr double GiB = 1073741824.0;

    std::uint64_t allocated_bytes = 0;  // held in tensors
    std::uint64_t reserved_bytes = 0;   // held by the caching allocator
    std::uint64_t free_bytes = 0;       // free on the card
    std::uint64_t total_bytes = 0;      // the card's memory

    double allocated_gib() const { return static_cast<double>(allocated_bytes) / GiB; }
    double reserved_gib() const { return static_cast<double>(reserved_bytes) / GiB; }
    double free_gib() const { return static_cast<double>(free_bytes) / GiB; }
    // The reserved memory as a share of the card's; 0 for a card of no known size.
    double reserved_ratio() const {
        return total_bytes == 0 ? 0.0 : static_cast<double>(reserved_bytes) / static_cast<double>(total_bytes);
    }
};

}  // namespace tsy::maskserver
