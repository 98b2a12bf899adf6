#pragma once
// The effect rectangles of a run: boxes the user drew around what the removal changes
// besides the object's mask. A merged layer's rectangles stay with the layers it was made
// from, so a run gathers its layer's own with its sources' at the moment it asks.
#include <cstdint>
#include <functional>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/holefill/geometry.h"
#include "backend/holefill/removal_layers.h"

namespace tsy::holefill {

struct EffectRects {
    std::vector<NormBox> effect_rects_static{};                  // every contributor's base boxes, no repeats
    std::vector<std::vector<NormBox>> effect_rects_per_frame{};  // one entry per frame index, no repeats within
    bool any_rects = false;                                      // some frame holds a box
    bool kf_animated = false;                                    // some contributor has a keyframe track
    std::vector<NormBox> effect_rects_for_crop{};                // the static boxes, then every frame's
};

// The layers whose rectangles count: the layer first, then each layer its merged source
// ids name, in stored order, found through the session (ids that name no layer, or the
// layer itself, are passed over; repeats stay). Without a session only the layer.
std::vector<const RemovalLayer*> _effect_rect_contributors(const RemovalLayer& layer, const RemovalSession* session);

// The contributors' rectangles resolved on each of `frame_indices` (a list of 0-based frame
// indices; a fraction is cut toward zero, anything but a number is a TypeError). A
// contributor whose per-frame resolution fails on a frame gives its base boxes there.
EffectRects _resolve_void_effect_rects(const RemovalLayer& layer, const Json& frame_indices,
                                       const RemovalSession* session = nullptr);

namespace detail {

// How a contributor's boxes on one frame are resolved: the layer record's own resolver by
// default; tests put a failing one in place.
using FrameResolver = std::function<Json(const RemovalLayer&, std::int64_t frame)>;

class ScopedFrameResolver {
public:
    explicit ScopedFrameResolver(FrameResolver resolver);
    ~ScopedFrameResolver();
    ScopedFrameResolver(const ScopedFrameResolver&) = delete;
    ScopedFrameResolver& operator=(const ScopedFrameResolver&) = delete;

private:
    FrameResolver previous_;
};

}  // namespace detail

}  // namespace tsy::holefill
