/*
 * Keeps the process's Edge Fix device in one mutex-guarded pointer that starts null; readers get a
 * shared copy.
 */
#include "backend/base/gpu/edge_extend_gpu.h"

#include <mutex>
#include <utility>

namespace tsy::edge_extend_gpu {

namespace {

std::mutex& device_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<EdgeDevice>& current_device() {
    static std::shared_ptr<EdgeDevice> d;
    return d;
}

}  // namespace

DeviceArray::~DeviceArray() = default;
EdgeDevice::~EdgeDevice() = default;

std::shared_ptr<EdgeDevice> device() {
    std::lock_guard<std::mutex> lock(device_mutex());
    return current_device();
}

std::shared_ptr<EdgeDevice> set_device(std::shared_ptr<EdgeDevice> d) {
    std::lock_guard<std::mutex> lock(device_mutex());
    // Null is stored as given, which removes the device; after the swap, d holds the previous one.
    std::swap(current_device(), d);
    return d;
}

}  // namespace tsy::edge_extend_gpu
