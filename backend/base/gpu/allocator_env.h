#pragma once
// The tensor library's CUDA caching allocator takes its options from the environment
// variable PYTORCH_CUDA_ALLOC_CONF, which it reads once, when it makes its first device
// allocation. A server therefore sets it at start-up, before the tensor library is loaded
// and before any thread starts (changing the environment is not thread-safe).
#include <string>

namespace tsy::allocator_env {

inline constexpr const char* ALLOC_CONF_ENV = "PYTORCH_CUDA_ALLOC_CONF";

// Puts `options` (the allocator's own option format, "expandable_segments:True,...") in
// force for this process and the children it starts. A value the user set in the
// environment already wins, so that a tuning made for one machine is never overridden.
// Answers the options in force afterwards.
std::string configure_allocator(const std::string& options);

}  // namespace tsy::allocator_env
