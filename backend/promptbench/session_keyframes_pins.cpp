// Pins: plus and minus point prompts on one keyframe of one instance, with the Detail
// Level each plus pin was placed with. Pins are read per frame from that frame's own
// keyframe only; every reader, the pin list and the editors of a layer take the layer's
// keyframes from one map (_pin_keyframes), so a listed pin is the pin that moves or goes.
#include <algorithm>
#include <cmath>

#include "backend/promptbench/session.h"
#include "backend/promptbench/session_keyframes_support.h"

namespace tsy::promptbench {

namespace {

// The clamp of every pin reader, min first: a coordinate that is not a number reads as 1.0.
double clamp01(double v) {
    const double upper = v < 1.0 ? v : 1.0;
    return upper > 0.0 ? upper : 0.0;
}

// A pin that stands for a point in the frame: two coordinates, both finite.
bool usable_point(const std::vector<double>& point) {
    return point.size() >= 2 && std::isfinite(point[0]) && std::isfinite(point[1]);
}

const Keyframe* keyframe_at(const KeyframeMap* keyframes, std::int64_t frame_index) {
    if (!keyframes) return nullptr;
    const KeyframePtr* kf = keyframes->get(frame_index);
    return kf ? kf->get() : nullptr;
}

// Pins of a keyframe are read up to the shorter of its points and labels.
std::size_t pin_count(const PromptBlock& prompt) { return std::min(prompt.points.size(), prompt.labels.size()); }

// The one choice of the map that holds a layer's pins: the map of its sole instance
// (`meta`, as sole_instance gives it), else the layer's own.
KeyframeMap& pin_map(const ObjectPtr& meta, Layer& layer) { return meta ? meta->keyframes : layer.keyframes; }

}  // namespace

Promptbench::Pins Promptbench::effective_pins_for_keyframes(const KeyframeMap* keyframes, std::int64_t frame_index) {
    Pins out;
    const Keyframe* kf = keyframe_at(keyframes, frame_index);
    if (!kf) return out;
    const PromptBlock& prompt = kf->prompt;
    const std::size_t n = pin_count(prompt);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& point = prompt.points[i];
        // A pin that is no point in the frame is never sent; the keyframe's anchor refuses it.
        if (!usable_point(point)) continue;
        out.points.push_back({clamp01(point[0]), clamp01(point[1])});
        out.labels.push_back(prompt.labels[i] == 1 ? 1 : 0);
    }
    return out;
}

std::vector<std::string> Promptbench::effective_pin_levels_for_keyframes(const KeyframeMap* keyframes,
                                                                         std::int64_t frame_index) {
    std::vector<std::string> out;
    const Keyframe* kf = keyframe_at(keyframes, frame_index);
    if (!kf) return out;
    const std::size_t n = pin_count(kf->prompt);
    for (std::size_t i = 0; i < n; ++i)
        if (usable_point(kf->prompt.points[i])) out.push_back(kf->prompt.level_of(static_cast<std::int64_t>(i)));
    return out;
}

const KeyframeMap& Promptbench::_pin_keyframes(const LayerRef& layer) const {
    static const KeyframeMap nothing{};
    const Layer* rec = resolve_layer(layer);
    if (!rec) return nothing;
    // Handed out read-only; the map itself is a live, mutable one of the session.
    return pin_map(sole_instance(*rec), const_cast<Layer&>(*rec));
}

std::vector<Promptbench::PinRow> Promptbench::layer_pin_rows(const LayerRef& layer) const {
    std::vector<PinRow> rows;
    const KeyframeMap& keyframes = _pin_keyframes(layer);
    std::vector<std::int64_t> frames = keyframes.keys();
    std::sort(frames.begin(), frames.end());
    for (std::int64_t frame : frames) {
        const Keyframe* kf = keyframe_at(&keyframes, frame);
        if (!kf) continue;
        // A malformed point is listed too, so that a row's index is the pin's place.
        const std::size_t n = pin_count(kf->prompt);
        for (std::size_t i = 0; i < n; ++i)
            rows.push_back({frame, static_cast<std::int64_t>(i), kf->prompt.labels[i] == 1});
    }
    return rows;
}

Promptbench::Pins Promptbench::layer_effective_pins(const LayerRef& layer, std::int64_t frame_index) const {
    return effective_pins_for_keyframes(&_pin_keyframes(layer), frame_index);
}

std::vector<std::string> Promptbench::layer_effective_pin_levels(const LayerRef& layer,
                                                                 std::int64_t frame_index) const {
    return effective_pin_levels_for_keyframes(&_pin_keyframes(layer), frame_index);
}

bool Promptbench::add_keyframe_point(std::int64_t sam3_obj_id, std::int64_t frame_index, double x_norm,
                                     double y_norm, bool positive, bool is_corrective, const LevelName& level) {
    ObjectPtr meta = instance(sam3_obj_id);
    if (!meta) return false;
    KeyframePtr kf = get_or_create_keyframe(sam3_obj_id, frame_index, is_corrective);
    const bool was_empty = kf->prompt.is_empty();
    kf->prompt.append_pin({x_norm, y_norm}, positive, level);
    detail::drop_cached_masks(*kf);
    if (is_corrective) kf->is_corrective = true;
    if (was_empty && meta->parent_layer_id) emit_quietly(notifier->prompt_added, *meta->parent_layer_id, frame_index);
    return true;
}

bool Promptbench::set_layer_pin_position(const LayerRef& layer, std::int64_t frame_index, std::int64_t pin_index,
                                         double x_norm, double y_norm, bool is_corrective) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return false;
    KeyframePtr* slot = pin_map(sole_instance(*rec), *rec).get(frame_index);
    if (!slot || !*slot) return false;
    Keyframe& kf = **slot;
    if (pin_index < 0 || static_cast<std::size_t>(pin_index) >= kf.prompt.points.size()) return false;
    kf.prompt.points[static_cast<std::size_t>(pin_index)] = {clamp01(x_norm), clamp01(y_norm)};
    detail::drop_cached_masks(kf);
    if (is_corrective) kf.is_corrective = true;
    emit_quietly(notifier->prompt_removed, rec->object_id, frame_index);
    return true;
}

std::vector<std::int64_t> Promptbench::remove_layer_pin(const LayerRef& layer, std::int64_t frame_index,
                                                        std::int64_t pin_index) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    // The pin goes from the keyframe the pin list and the move read, and from no other:
    // index i of another instance's key on this frame is a different pin.
    const ObjectPtr meta = sole_instance(*rec);
    KeyframeMap& keyframes = pin_map(meta, *rec);
    KeyframePtr* slot = keyframes.get(frame_index);
    KeyframePtr kf = slot ? *slot : nullptr;
    bool changed = false;
    bool cleared = false;
    if (kf && pin_index >= 0 && static_cast<std::size_t>(pin_index) < kf->prompt.points.size()) {
        PromptBlock& prompt = kf->prompt;
        const auto at = static_cast<std::size_t>(pin_index);
        prompt.points.erase(prompt.points.begin() + static_cast<std::ptrdiff_t>(at));
        prompt.drop_pin_level(pin_index);
        if (at < prompt.labels.size())
            prompt.labels.erase(prompt.labels.begin() + static_cast<std::ptrdiff_t>(at));
        else if (!prompt.labels.empty())
            prompt.labels.pop_back();
        detail::drop_cached_masks(*kf);
        // A mask rendered from the removed prompts must not keep the keyframe alive.
        if (!prompt.has_authored_prompts()) prompt.set_mask_path(std::nullopt);
        changed = true;
        if (prompt.is_empty()) {
            keyframes.erase(frame_index);
            cleared = true;
        }
    }
    // The mirrors lose a deleted key before anyone hears of the change.
    if (meta) sync_objects_to_layers();
    if (!changed) return {};
    if (cleared)
        emit_quietly(notifier->keyframe_cleared, rec->object_id, frame_index);
    else
        emit_quietly(notifier->prompt_removed, rec->object_id, frame_index);
    return {frame_index};
}

}  // namespace tsy::promptbench
