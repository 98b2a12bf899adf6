#pragma once
// A short report on why GPU compute is or is not available to this process, for the line
// that the device choice logs when it falls back to the CPU.
#include <string>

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

}  // namespace tsy::gpu_availability
