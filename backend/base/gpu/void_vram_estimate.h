#pragma once
// The GPU memory modes of the object-removal pipeline that more than one module names.
namespace tsy::void_vram_estimate {

// Layer-by-layer offload to the host: the lightest mode, under which the pipeline's
// weights never all sit on the card at once.
inline constexpr const char* MODE_SEQUENTIAL = "sequential_cpu_offload";

}  // namespace tsy::void_vram_estimate
