#pragma once
// A synthetic segmentation session for the benchmarks: `layers` layers, each with one
// tracked object keyed on `keyframes` frames, every key holding pins and a rectangle as an
// operator places them on a 1280x720 plate. About 1.1 MB of JSON at 500 layers.
#include <cstdint>
#include <string>

#include "backend/promptbench/session.h"

namespace tsy::bench {

// With `distinct_names`, the layers are named "Layer 1", "Layer 2", ... as they are made,
// for sessions too large to name each layer apart from all the others.
promptbench::Promptbench generated_session(int layers = 500, int keyframes = 6, bool distinct_names = false);

// The session's stored form, as the project file holds it.
std::string generated_session_text(int layers = 500, int keyframes = 6, bool distinct_names = false);

}  // namespace tsy::bench
