#pragma once
// How the transformer's weights are stored for a GPU memory mode, and a report of how
// they really are. Free of the tensor library's headers: the network comes in as its
// parameter listing.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::erase_cpu {
class CogVideoXFunInpaintPipeline;
}

namespace tsy::erasehost {

// The 8-bit variant of the offload mode, kept unless VOID_DISABLE_QFLOAT8 says on and
// device 0 has compute capability 12.0 or higher; then "_and_qfloat8" is dropped. Never
// fails because of the GPU: a failing query keeps the mode. A mode that is no text is
// taken in its text form.
std::string _sanitize_gpu_memory_mode(const Json& mode);

struct ParameterStorage {
    std::string dtype;  // the tensor library's short name ("bfloat16", "float8_e4m3fn")
    std::int64_t numel = 0;
    std::int64_t element_size = 0;
};

// "bfloat16=10.00GB, float8_e4m3fn=5.00GB": decimal gigabytes per element type, types in
// the order they first occur; "no parameters" for none.
std::string _weight_storage_report(const std::vector<ParameterStorage>& parameters);

// After a full build: in "model_cpu_offload_and_qfloat8" converts the transformer to
// 8-bit floats in place, then writes the storage line. Nothing without a transformer.
void _finish_weight_storage(erase_cpu::CogVideoXFunInpaintPipeline& pipeline, const Json& cfg);

}  // namespace tsy::erasehost
