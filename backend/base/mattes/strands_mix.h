#pragma once
// The strands mix of the matte review: a layer's MEMatte alpha with the fine strands of
// its Vuro Vared alpha combed back in, made by the matting host while it holds the
// strands-mix engine.
#include <cstddef>
#include <string_view>

namespace tsy::matte_review::strands_mix {

// The name under which the matting host holds the strands-mix engine.
inline constexpr std::string_view HOST_ENGINE = "strands_mix";

// Worker threads for a recovery of `frames` frames: the CPU budget's ALPHA_MAP width,
// at most one per frame.
int frame_workers(std::size_t frames);

}  // namespace tsy::matte_review::strands_mix
