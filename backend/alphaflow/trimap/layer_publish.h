#pragma once
// Finishing one layer of a per-object MEMatte run: its alpha folder stamped and synced to
// the clip, the progress units a layer costs after its frames, and (in the mixin) the
// brush-edited frames put in place of their smoothed copies before R is remade.
#include <cstdint>
#include <string>
#include <utility>

#include "backend/alphaflow/mixin.h"
#include "backend/base/clip/net_localize.h"

namespace tsy::alphaflow {

// Stamps the localized layer folder (alpha_base / "layer_<n>") with the layer's artifact
// identity, then syncs the layer's clip-relative alpha folder of `engine` to the clip.
void _publish_layer_alpha(net_localize::LocalizedClipIO& loc, const promptbench::Layer& layer,
                          const std::string& engine, const fs::path& alpha_base);

// (smoothing units, R units) per frame of a layer after its frames and their sync in a
// one-stage MEMatte run.
std::pair<int, int> _one_stage_tail(const ClipEntry& clip, const promptbench::Layer& layer, const ProgressContext* ctx);

}  // namespace tsy::alphaflow
