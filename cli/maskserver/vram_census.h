#pragma once
// The segmentation server's card-memory diagnostics: one line of what the allocator holds,
// and, when TESSALY_SAM3_VRAM_CENSUS is on, a census of the card tensors by the kind of
// object that holds them.
//
// The census walks the holders the server registers (its model slots with their side
// caches, the idle shelf, the encoder and text caches) instead of every live object:
// a walk reports each tensor with the name of the object that holds it, and the census
// counts each storage once, under the first holder met, largest holders first.
#include <functional>
#include <string>
#include <vector>

namespace at {
class Tensor;
}

namespace tsy::maskserver {

class SAM3Server;

// "[VRAM] <label>: allocated=<GiB>GB reserved=<GiB>GB" when a CUDA device is there;
// nothing otherwise. A failure of the statistics reaches the caller.
void log_vram(const std::string& label);

// Reports every tensor the holders hold: (owner name, tensor).
using CensusVisit = std::function<void(const std::string& owner, const at::Tensor& tensor)>;
using CensusWalk = std::function<void(const CensusVisit& visit)>;

// The census lines (without the "[sam3_cli] " prefix): the summary, then the eight
// largest owners. Only tensors for which `on_card` holds are counted. A failure of the
// walk gives the one line "[VRAM CENSUS] failed: <text>" after the lines already made.
std::vector<std::string> census_lines(const std::string& label, const CensusWalk& walk,
                                      const std::function<bool(const at::Tensor&)>& on_card);

// Writes the census of `walk` when the census switch is on and a CUDA device is there;
// nothing otherwise. Never fails past the switch and availability checks.
void log_vram_census(const std::string& label, const CensusWalk& walk);

// The holders of `server` that a census walks: the model slots with their side caches,
// the shelf's models, then the entries of the encoder and text caches.
CensusWalk census_walk(SAM3Server& server);

namespace detail {
// The tensors of the encoder cache's image states (owner "ImageState") and of the text
// cache's features (owner "LRUCache", through the cache's own map).
void visit_result_caches(SAM3Server& server, const CensusVisit& visit);
}  // namespace detail

}  // namespace tsy::maskserver
