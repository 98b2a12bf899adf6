#include "backend/base/gpu/gpu_availability.h"

#include <fmt/format.h>

#include "backend/base/gpu/device_probe.h"

namespace tsy::gpu_availability {

std::string GpuStatus::summary() const {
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
    if (s.cuda_compiled && s.tensor_library) {
        s.cuda_available = p->cuda_available();
        s.device_count = p->cuda_device_count();
    }
    return s;
}

}  // namespace tsy::gpu_availability
