#pragma once
// Model outputs that are tensors, brought into host memory as mask arrays. Apart from
// mask_arrays.h so that code which never sees a tensor compiles without the tensor
// library's headers.
#include <torch/types.h>

#include "cli/maskserver/mask_arrays.h"

namespace tsy::maskserver {

// A tensor, on any device and of any element type, converted to 32-bit floats on its own
// device and then copied to host memory, keeping its shape: a boolean tensor gives 0.0 and
// 1.0, an 8-bit one 0.0 to 255.0 (a tensor without axes gives one value, one with a single
// axis a 1 x N array). ValueError for an undefined tensor.
HostArray _as_host_array(const at::Tensor& value);

}  // namespace tsy::maskserver
