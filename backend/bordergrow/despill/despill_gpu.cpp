/*
 * Tells whether the GPU path can run, and reaches a device module's array tools through a run-time
 * cast to a second base class.
 */
#include "backend/bordergrow/despill/despill_gpu.h"

#include "backend/base/core/errors.h"
#include "backend/base/gpu/device_probe.h"

namespace tsy::despill_gpu {

DeviceImage::~DeviceImage() = default;
ArrayToolsSource::~ArrayToolsSource() = default;

bool gpu_available() {
    // Without an installed device module the probe is not consulted.
    if (!edge_extend_gpu::device()) return false;
    return device_probe::probe()->cuda_available();
}

ArrayTools array_tools(const std::shared_ptr<EdgeDevice>& xp) {
    if (!xp) throw TypeError("array_tools: no device array module");
    auto* source = dynamic_cast<ArrayToolsSource*>(xp.get());
    if (!source) throw TypeError("array_tools: the array module " + xp->name() + " offers no array tools");
    return source->array_tools();
}

}  // namespace tsy::despill_gpu
