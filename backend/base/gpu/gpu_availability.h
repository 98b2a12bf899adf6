#pragma once
// A short report on why GPU compute is or is not available to this process, for the line
// that the device choice logs when it falls back to the CPU.
#include <string>

#include "backend/base/core/json.h"

namespace tsy::gpu_availability {

struct GpuStatus {
    bool cuda_compiled = false;   // the build carries CUDA support
    bool tensor_library = false;  // the tensor library can be used
    bool cuda_available = false;
    int device_count = 0;

    // One line, e.g. "CUDA support is not compiled into this build; the CPU engines run
    // on the processor".
    std::string summary() const;
};

// Asks the device probe. A failing probe raises.
GpuStatus gpu_status();

// The short GPU report a model server adds to its ping answer, field by field:
// "cuda_available", "device_count", "summary", and with a device the "free_bytes" and
// "total_bytes" of device 0 when readable. Without a GPU it is the first three alone. A failing probe raises.
Json cuda_ping_fields();

}  // namespace tsy::gpu_availability
