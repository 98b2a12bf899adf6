#pragma once
// The CUDA context of this process: giving its cached memory back, and telling a failure
// that ran the card out of memory.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tsy::cuda_context {

using StatusCallback = std::function<void(const std::string&)>;

// Hands the tensor allocator's cached, unused GPU memory back to the driver. `label`
// names the occasion (for the log). True when this process had a CUDA context and its
// cache was returned; false when it has none. A failing probe raises.
bool release_cuda_cache(std::string_view label, const StatusCallback& on_status = {});

// True when a failure says that the GPU ran out of memory ("CUDA out of memory", "CUDA
// error: out of memory", an allocator's OutOfMemoryError). Case is ignored.
bool is_oom(const std::exception& e);
bool is_oom_text(std::string_view text);

// True when this machine has a graphics card the engines run on; false on a machine
// whose engines run on the processor, or whose probe fails. An out-of-memory failure on
// such a machine is the host's memory running short, never a card's.
bool card_present();

}  // namespace tsy::cuda_context
