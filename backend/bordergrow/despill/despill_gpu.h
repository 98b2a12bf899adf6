#pragma once
// The GPU array back end of the despill services: whether it can run, and the array
// tools it offers on a device array module.
#include <memory>

#include "backend/bordergrow/edge_extend_gpu.h"

namespace tsy::despill_gpu {

using edge_extend_gpu::DeviceArray;
using edge_extend_gpu::DeviceArrayPtr;
using edge_extend_gpu::EdgeDevice;

struct EdtOptions {
    bool return_distances = true;
    bool return_indices = false;
    // Distances in double precision; false gives float32.
    bool float64_distances = true;
};

struct EdtResult {
    DeviceArrayPtr distances;  // H x W, null unless asked for
    // The row and the column of each element's nearest zero element, H x W each (int32),
    // null unless asked for. A zero element names itself.
    DeviceArrayPtr index_rows;
    DeviceArrayPtr index_cols;
};

// The n-dimensional image operations on one device's arrays.
class DeviceImage {
public:
    virtual ~DeviceImage();
    // Exact Euclidean distance from every element of a two-dimensional array to its
    // nearest zero element (0 at a zero element), with that element's indices on request.
    virtual EdtResult distance_transform_edt(const DeviceArray& input, const EdtOptions& options) = 0;
};

struct ArrayTools {
    std::shared_ptr<DeviceImage> ndimage;
};

// A device array module that offers array tools derives from this as well.
class ArrayToolsSource {
public:
    virtual ~ArrayToolsSource();
    virtual ArrayTools array_tools() = 0;
};

// True when the despill back end can run on a GPU here: a device array module is
// installed and the device probe reports CUDA. Never true in a build without CUDA
// unless a test installed both.
bool gpu_available();

// The array tools for `xp`. A null module, or one that offers no tools, raises TypeError.
ArrayTools array_tools(const std::shared_ptr<EdgeDevice>& xp);

}  // namespace tsy::despill_gpu
