/*
 * Turns the device probe's byte counts for CUDA device 0 into GiB, as a snapshot or as the total
 * alone.
 */
#include "backend/base/gpu/vram_probe.h"

#include "backend/base/gpu/device_probe.h"

namespace tsy::vram_probe {

namespace {
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}

Json VramSnapshot::to_dict() const {
    Json d = Json::object();
    d["available"] = available;
    d["free_gb"] = free_gb;
    d["total_gb"] = total_gb;
    d["source"] = source;
    return d;
}

VramSnapshot vram_snapshot() {
    auto p = device_probe::probe();
    VramSnapshot snap;
    if (!p->cuda_available()) {
        snap.source = "no CUDA device";
        return snap;
    }
    auto info = p->mem_get_info(0);
    // A device can be present yet give no reading; the snapshot then stays unavailable with both
    // sizes 0.
    if (!info) {
        snap.source = "no CUDA memory reading";
        return snap;
    }
    snap.available = true;
    snap.free_gb = static_cast<double>(info->free_bytes) / kGiB;
    snap.total_gb = static_cast<double>(info->total_bytes) / kGiB;
    snap.source = "cuda device 0";
    return snap;
}

std::optional<double> total_vram_gb() {
    auto p = device_probe::probe();
    if (!p->cuda_available()) return std::nullopt;
    auto info = p->mem_get_info(0);
    // A total of zero bytes counts as unknown here, so a caller never receives 0.0 GiB.
    if (!info || info->total_bytes == 0) return std::nullopt;
    return static_cast<double>(info->total_bytes) / kGiB;
}

}  // namespace tsy::vram_probe
