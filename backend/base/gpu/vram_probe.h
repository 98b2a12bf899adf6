#pragma once
// Readings of the graphics card's memory, taken through the device probe.
#include <optional>
#include <string>

#include "backend/base/core/json.h"

namespace tsy::vram_probe {

struct VramSnapshot {
    bool available = false;  // a reading was made
    double free_gb = 0.0;    // GiB
    double total_gb = 0.0;   // GiB
    std::string source{};    // where the reading came from

    // {"available", "free_gb", "total_gb", "source"}
    Json to_dict() const;
};

// Free and total memory of CUDA device 0. Without a CUDA device the snapshot is not
// available and its source says why. A failing probe raises.
VramSnapshot vram_snapshot();

// Total memory of CUDA device 0 in GiB; none when unknown (no CUDA device). A failing
// probe raises.
std::optional<double> total_vram_gb();

}  // namespace tsy::vram_probe
