// Layers, their instances and keyframes: which instances a layer has and which is its
// primary, the layer's keyframes in one fixed order, creating and deleting keyframes
// (keeping the layer's mirror in step with its primary instance), and the frame range of
// a run.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "backend/base/clip/in_out_range.h"
#include "backend/promptbench/session.h"
#include "backend/promptbench/session_keyframes_support.h"

namespace tsy::promptbench {

using detail::layer_not_found;

std::optional<std::int64_t> Promptbench::primary_obj_id(const LayerRef& layer) const {
    const Layer* rec = resolve_layer(layer);
    if (!rec || rec->member_obj_ids.empty()) return std::nullopt;
    return rec->member_obj_ids.front();
}

ObjectPtr Promptbench::instance(std::int64_t sam3_obj_id) const {
    const ObjectPtr* meta = objects.get(sam3_obj_id);
    return meta ? *meta : nullptr;
}

std::vector<ObjectPtr> Promptbench::layer_instances(const LayerRef& layer) const {
    std::vector<ObjectPtr> out;
    const Layer* rec = resolve_layer(layer);
    if (!rec) return out;
    for (std::int64_t id : rec->member_obj_ids)
        if (ObjectPtr meta = instance(id)) out.push_back(std::move(meta));
    return out;
}

ObjectPtr Promptbench::sole_instance(const LayerRef& layer) const {
    const std::vector<ObjectPtr> metas = layer_instances(layer);
    if (metas.empty()) return nullptr;
    if (metas.size() > 1) {
        const Layer* rec = resolve_layer(layer);
        const std::int64_t shown = layer.id() ? *layer.id() : rec->object_id;
        logger().warning("sole_instance called on layer %s with %d instances; returning the first (obj %d)",
                         std::to_string(shown),
                         static_cast<std::int64_t>(metas.size()), metas.front()->sam3_obj_id);
    }
    return metas.front();
}

const KeyframeMap& Promptbench::_primary_keyframes(const LayerRef& layer) const {
    // Writes into the answer for a layer without keyframes must not land anywhere, so it is
    // handed out read-only.
    static const KeyframeMap nothing{};
    const Layer* rec = resolve_layer(layer);
    if (!rec) return nothing;
    if (auto primary = primary_obj_id(*rec))
        if (ObjectPtr meta = instance(*primary)) return meta->keyframes;
    if (!rec->keyframes.empty()) return rec->keyframes;
    return nothing;
}

std::vector<Promptbench::LayerKeyframe> Promptbench::iter_layer_keyframes(const LayerRef& layer) const {
    std::vector<LayerKeyframe> out;
    for (const ObjectPtr& meta : layer_instances(layer))
        for (const auto& [frame, kf] : meta->keyframes)
            if (kf) out.push_back({meta->sam3_obj_id, frame, kf});
    std::stable_sort(out.begin(), out.end(), [](const LayerKeyframe& a, const LayerKeyframe& b) {
        if (a.frame_index != b.frame_index) return a.frame_index < b.frame_index;
        return a.obj_id < b.obj_id;
    });
    return out;
}

std::vector<std::int64_t> Promptbench::layer_keyframe_indices(const LayerRef& layer) const {
    std::set<std::int64_t> frames;
    for (const ObjectPtr& meta : layer_instances(layer))
        for (const auto& entry : meta->keyframes) frames.insert(entry.first);
    return {frames.begin(), frames.end()};
}

ObjectPtr Promptbench::add_instance(const LayerRef& layer, const std::string& label, std::int64_t origin_frame,
                                    std::string_view origin_kind) {
    const Layer* rec = resolve_layer(layer);
    if (!rec) layer_not_found(layer);
    return allocate_object(label, origin_frame, origin_kind, rec->object_id);
}

KeyframePtr Promptbench::get_or_create_keyframe(std::int64_t sam3_obj_id, std::int64_t frame_index,
                                                bool is_corrective) {
    ObjectPtr meta = instance(sam3_obj_id);
    if (!meta) return nullptr;
    if (KeyframePtr* existing = meta->keyframes.get(frame_index); existing && *existing) return *existing;
    KeyframePtr kf = Keyframe::make(frame_index, is_corrective);
    meta->keyframes.set(frame_index, kf);
    // A key of the primary instance that the mirror lacks would be dropped at the next
    // track, when the mirrors are copied over the primaries.
    if (meta->parent_layer_id) {
        if (LayerPtr parent = get_layer(*meta->parent_layer_id); parent && primary_obj_id(*parent) == sam3_obj_id)
            parent->keyframes.set(frame_index, kf);
    }
    return kf;
}

KeyframePtr Promptbench::get_or_create_keyframe_for_layer(const LayerRef& layer, std::int64_t frame_index,
                                                          bool is_corrective) {
    Layer* rec = resolve_layer(layer);
    if (!rec) layer_not_found(layer);
    std::optional<std::int64_t> id = primary_obj_id(*rec);
    if (!id) id = allocate_object(rec->name, frame_index, ObjectOrigin::MANUAL, rec->object_id)->sam3_obj_id;
    KeyframePtr kf = get_or_create_keyframe(*id, frame_index, is_corrective);
    // The first member names no instance: the layer's records are inconsistent.
    if (!kf) throw std::logic_error("");
    rec->keyframes.set(frame_index, kf);
    return kf;
}

bool Promptbench::delete_keyframe_for_layer(std::int64_t layer_id, std::int64_t frame_index) {
    LayerPtr layer = get_layer(layer_id);
    if (!layer) return false;
    bool removed = false;
    for (const ObjectPtr& meta : layer_instances(*layer))
        if (meta->keyframes.erase(frame_index)) removed = true;
    layer->keyframes.erase(frame_index);
    if (removed) emit_quietly(notifier->keyframe_cleared, layer_id, frame_index);
    return removed;
}

KeyframePtr Promptbench::authored_key_at(std::int64_t obj_id, std::int64_t frame_index) const {
    ObjectPtr meta = instance(obj_id);
    if (!meta) return nullptr;
    const KeyframePtr* kf = meta->keyframes.get(frame_index);
    if (!kf || !*kf || !(*kf)->is_authored()) return nullptr;
    return *kf;
}

std::pair<std::int64_t, std::int64_t> Promptbench::get_effective_range(std::int64_t total_frames) const {
    // The pipelines walk and read every frame of this range, so it never names a frame
    // the clip lacks: in and out points set past either end are clipped to the clip.
    // A back-to-front range names no frame at all: clipping each end on its own would hand
    // the run an empty range, which it would then report as done.
    if (in_point && out_point && *in_point > *out_point)
        in_out_range::refuse_reversed(*in_point, *out_point);
    if (total_frames <= 0) return {0, -1};
    const std::int64_t last = total_frames - 1;
    const std::int64_t start = std::clamp<std::int64_t>(in_point.value_or(0), 0, last);
    const std::int64_t end = std::clamp<std::int64_t>(out_point.value_or(last), 0, last);
    return {start, end};
}

}  // namespace tsy::promptbench
