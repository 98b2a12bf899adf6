/*
 * Answers questions about the layers of a session without changing them, and turns a keyframe into
 * the JSON arguments of a prompt request. The layer lists keep the order of their input and skip
 * null entries and folders.
 */
#include "backend/promptbench/queries.h"

#include <algorithm>

#include "backend/base/mattes/layer_masks.h"
#include "backend/base/core/values.h"

namespace tsy::promptbench {

// Returns null when the id cannot be read as an integer, the session has no layer list or nothing
// matches. Folders can be found too, and the first match wins.
LayerPtr layer_by_id(const SessionView& session, const Json& layer_id) {
    auto wanted = values::try_int(layer_id);
    if (!wanted || !session.layers) return nullptr;
    for (const auto& layer : *session.layers) {
        if (layer && layer->object_id == *wanted) return layer;
    }
    return nullptr;
}

// The session's own visibility rule, when it has one, overrides the layer's flag entirely.
bool layer_is_visible(const SessionView& session, const Layer& layer) {
    if (session.effective_visible) return session.effective_visible(layer);
    return layer.visible;
}

LayerList layers_on_plate(const SessionView& session) {
    LayerList out;
    if (!session.layers) return out;
    for (const auto& layer : *session.layers) {
        if (!layer || layer->is_group) continue;
        if (layer_is_visible(session, *layer)) out.push_back(layer);
    }
    return out;
}

// An empty purpose counts as the user's, and only the cleanup purpose excludes a layer.
bool is_operator_layer(const Layer& layer) {
    const std::string purpose = layer.merge_purpose.empty() ? std::string(MERGE_PURPOSE_USER) : layer.merge_purpose;
    return purpose != MERGE_PURPOSE_CLEANUP;
}

LayerList mask_bearing_layers(const LayerList& layers, const MaskBearingOptions& options) {
    LayerList out;
    for (const auto& layer : layers) {
        if (!layer || layer->is_group) continue;
        if (!is_operator_layer(*layer)) continue;
        // A layer that declares its masks is taken at once; the lookup under the clip root is made
        // only for the others.
        if (layer->declares_mask_artifact()) {
            out.push_back(layer);
            continue;
        }
        const layer_artifacts::ArtifactOwner owner{layer->object_id, layer->artifact_uid};
        if (layer_masks::layer_offers_masks(options.clip_root, owner, options.start_frame)) out.push_back(layer);
    }
    return out;
}

Json build_keyframe_prompt_args(const Keyframe& keyframe, std::int64_t obj_id) {
    const PromptBlock& prompt = keyframe.prompt;
    Json points = Json::array();
    for (const auto& p : prompt.points) points.push_back(p);
    Json labels = Json::array();
    for (auto l : prompt.labels) labels.push_back(l);
    // Trims the JSON copies and leaves the keyframe untouched. With 3 points and 2 labels, the
    // first 2 of each are sent.
    if (points.size() != labels.size()) {
        const std::size_t n = std::min(points.size(), labels.size());
        logger().warning("Keyframe pins length mismatch: points=%d labels=%d, truncating to %d", points.size(),
                         labels.size(), n);
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(n), points.end());
        labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(n), labels.end());
    }
    Json args = Json::object();
    args["frame_index"] = keyframe.frame_index;
    args["obj_id"] = obj_id;
    args["points"] = std::move(points);
    args["point_labels"] = std::move(labels);
    args["clear_old_points"] = true;
    // The mask path is left out when there is none, while texts are sent even when empty.
    if (prompt.has_mask_path()) args["mask_path"] = *prompt.mask_path();
    args["texts"] = prompt.texts;
    return args;
}

}  // namespace tsy::promptbench
