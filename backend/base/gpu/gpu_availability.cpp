/*
 * Copies the device probe's answers into a plain struct, then words that one snapshot as a
 * sentence or as JSON fields, so flags, count and text agree.
 */
#include "backend/base/gpu/gpu_availability.h"

#include <fmt/format.h>

#include "backend/base/gpu/device_probe.h"

namespace tsy::gpu_availability {

std::string GpuStatus::summary() const {
    // The order matters: the first missing piece is the one named, and the device count means
    // something only once both earlier checks have passed.
    if (!cuda_compiled)
        return "CUDA support is not compiled into this build; the CPU engines run on the processor";
    if (!tensor_library) return "the tensor library cannot be loaded";
    if (cuda_available)
        return fmt::format("{} CUDA device{} available", device_count, device_count == 1 ? "" : "s");
    if (device_count > 0)
        return fmt::format("{} CUDA device{} found but not usable by this process", device_count,
                           device_count == 1 ? "" : "s");
    return "no CUDA device found (no NVIDIA GPU, or its driver is missing)";
}

GpuStatus gpu_status() {
    auto p = device_probe::probe();
    GpuStatus s;
    s.cuda_compiled = p->cuda_compiled();
    s.tensor_library = p->tensor_library_available();
    // Unless both hold, the device questions are not asked and the defaults, false and 0, stand.
    if (s.cuda_compiled && s.tensor_library) {
        s.cuda_available = p->cuda_available();
        s.device_count = p->cuda_device_count();
    }
    return s;
}

Json cuda_ping_fields() {
    const GpuStatus status = gpu_status();
    Json fields = Json::object();
    fields["cuda_available"] = status.cuda_available;
    fields["device_count"] = status.device_count;
    fields["summary"] = status.summary();
    if (status.cuda_available) {
        // Asked of the probe after the snapshot; an empty answer leaves both byte fields out
        // instead of reporting zeros.
        if (auto info = device_probe::probe()->mem_get_info(0)) {
            fields["free_bytes"] = info->free_bytes;
            fields["total_bytes"] = info->total_bytes;
        }
    }
    return fields;
}

}  // namespace tsy::gpu_availability
