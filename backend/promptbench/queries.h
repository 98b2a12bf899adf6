#pragma once
// The questions the session, the pipelines and the user interface ask of a session's
// layers, each answered in one place, and the add_prompt arguments of one keyframe.
// Nothing here changes its inputs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/keyframe.h"
#include "backend/promptbench/layer.h"

namespace tsy::promptbench {

using LayerPtr = std::shared_ptr<Layer>;
using LayerList = std::vector<LayerPtr>;

// What the queries read of a session: its layers in session order (folder headers
// included) and, when it has one, its folder-aware visibility test. A default view is a
// session without layers (a null session).
struct SessionView {
    const LayerList* layers = nullptr;
    std::function<bool(const Layer&)> effective_visible;
};

// The first layer whose object_id equals the integer conversion of `layer_id` (the text
// "7", 7.0 and 7 all find layer 7); none when it does not convert or no layer matches.
LayerPtr layer_by_id(const SessionView& session, const Json& layer_id);

// The session's folder-aware test when it has one, else the layer's own flag.
bool layer_is_visible(const SessionView& session, const Layer& layer);

// The visible layers that are no folder headers, in session order.
LayerList layers_on_plate(const SessionView& session);

// False only for a merged layer made for a cleanup run (merge purpose exactly "cleanup").
bool is_operator_layer(const Layer& layer);

struct MaskBearingOptions {
    std::optional<std::filesystem::path> clip_root = std::nullopt;
    std::int64_t start_frame = frame_naming::DEFAULT_START_FRAME;
};

// The layers a later stage (enhancement, cleanup, export) can work on: no folder headers,
// no cleanup unions; a layer that declares its mask data is kept, any other one when it has
// masks of its own on disk under the clip root (none without a clip root).
LayerList mask_bearing_layers(const LayerList& layers, const MaskBearingOptions& options = {});

// The add_prompt arguments of `keyframe` for object `obj_id`: "frame_index", "obj_id",
// "points", "point_labels", "clear_old_points" (true), "mask_path" (only for a non-empty
// path), "texts". Pins and labels of unequal counts are cut to the shorter, with a warning.
// The map shares nothing with the keyframe.
Json build_keyframe_prompt_args(const Keyframe& keyframe, std::int64_t obj_id);

}  // namespace tsy::promptbench
