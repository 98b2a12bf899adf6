// Layers and their instances: creation from the one id space, lookups, the keyframe
// mirror, names in the one name space of layers and folders, and duplication.
#include <algorithm>
#include <set>
#include <string>

#include "backend/base/mattes/layer_naming.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

namespace {

// An id counts as taken as soon as some layer names it, even when the object table holds no
// instance under it.
bool lists_member(const LayerList& layers, std::int64_t id) {
    for (const auto& layer : layers)
        if (layer && std::find(layer->member_obj_ids.begin(), layer->member_obj_ids.end(), id) !=
                         layer->member_obj_ids.end())
            return true;
    return false;
}

// Clones each keyframe, so that an edit on the copy does not reach the source. A frame whose entry
// is null keeps its key and stays null.
KeyframeMap deep_copy(const KeyframeMap& source) {
    KeyframeMap out;
    for (const auto& [frame, kf] : source) out.set(frame, kf ? kf->clone() : nullptr);
    return out;
}

}  // namespace

// ---- ids ----

std::int64_t Promptbench::take_layer_id() {
    // A layer id must be free as a layer id and as an instance id: the new layer's primary
    // is registered under it and must never replace an instance already there.
    std::int64_t id = next_object_id;
    while (get_layer(id) || objects.contains(id) || lists_member(layers, id)) ++id;
    // With the counter at 5 and ids 5 and 6 in use, the search returns 7 and leaves the counter at
    // 8.
    next_object_id = id + 1;
    // One id space: a layer without instances (a merged layer, a folder) still owns its
    // id, so no later instance may be handed it.
    next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
    return id;
}

// The new layer and its primary instance share one id. Color and name are both settled before the
// layer joins the list, so it never competes with itself for either.
LayerPtr Promptbench::create_layer(const std::string& name, std::optional<std::string> color) {
    const std::int64_t id = take_layer_id();
    if (!color) color = _allocate_layer_color(id);
    std::string final_name = unique_name(name);
    auto layer = std::make_shared<Layer>(LayerFields{
        .object_id = id, .name = std::move(final_name), .color = std::move(color), .member_obj_ids = {id}});
    layers.push_back(layer);
    objects.set(id, std::make_shared<ObjectMeta>(ObjectMeta{.sam3_obj_id = id,
                                                            .label = "",
                                                            .origin_frame = 0,
                                                            .origin_kind = std::string(ObjectOrigin::MANUAL),
                                                            .parent_layer_id = id}));
    next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
    // Emitted last, so that a listener finds the layer, its primary instance and the raised
    // counters in place.
    notifier->layer_added.emit(id);
    return layer;
}

ObjectPtr Promptbench::allocate_object(const std::string& label, std::int64_t origin_frame,
                                       std::string_view origin_kind, std::optional<std::int64_t> parent_layer_id) {
    // Never hand out an id that is registered already or that a layer names as a member:
    // the new instance would replace that instance or take over that layer's slot.
    std::int64_t id = next_sam3_obj_id;
    while (objects.contains(id) || lists_member(layers, id) || get_layer(id)) ++id;
    next_sam3_obj_id = id + 1;
    // The layer counter moves along too, because layers and instances draw from the same ids.
    next_object_id = std::max(next_object_id, id + 1);
    auto meta = std::make_shared<ObjectMeta>(ObjectMeta{.sam3_obj_id = id,
                                                        .label = label,
                                                        .origin_frame = origin_frame,
                                                        .origin_kind = std::string(origin_kind),
                                                        .parent_layer_id = parent_layer_id});
    objects.set(id, meta);
    // A parent id that names no layer is not an error: the instance is registered and keeps that
    // parent id, but no member list gains it.
    if (parent_layer_id) {
        if (LayerPtr parent = get_layer(*parent_layer_id)) {
            auto& members = parent->member_obj_ids;
            if (std::find(members.begin(), members.end(), id) == members.end()) members.push_back(id);
        }
    }
    return meta;
}

// An unregistered id returns false before any member list is touched. For a registered one every
// layer is searched, not just the recorded parent. The layers' keyframe mirrors are left as they
// are until sync_objects_to_layers runs.
bool Promptbench::remove_object(std::int64_t sam3_obj_id) {
    if (!objects.erase(sam3_obj_id)) return false;
    for (const auto& layer : layers) {
        if (!layer) continue;
        auto& members = layer->member_obj_ids;
        auto it = std::find(members.begin(), members.end(), sam3_obj_id);
        if (it != members.end()) members.erase(it);
    }
    return true;
}

// The choice rests only on the colors in use now; the id has no influence on it.
std::string Promptbench::_allocate_layer_color(std::int64_t obj_id) const {
    (void)obj_id;
    std::vector<std::optional<std::string>> used;
    used.reserve(layers.size());
    for (const auto& layer : layers)
        if (layer) used.push_back(layer->color);
    return allocate_layer_color(used);
}

LayerPtr Promptbench::get_layer(std::int64_t object_id) const {
    for (const auto& layer : layers)
        if (layer && layer->object_id == object_id) return layer;
    return nullptr;
}

// A value that does not read as an integer gives the same null as an id without a layer.
LayerPtr Promptbench::get_layer(const Json& object_id) const {
    const auto id = values::try_int(object_id);
    if (!id) return nullptr;
    return get_layer(*id);
}

// The active id may outlive its layer, so callers have to expect null even while an id is set.
LayerPtr Promptbench::get_active_layer() const {
    if (!active_layer_id) return nullptr;
    return get_layer(*active_layer_id);
}

// A record in the reference wins over an id and is returned without checking that it belongs to
// this session. For an id, the raw pointer stays valid only as long as something still holds the
// layer, normally the layer list, so it must not be kept across a removal.
const Layer* Promptbench::resolve_layer(const LayerRef& layer) const {
    if (layer.record()) return layer.record();
    if (layer.id()) return get_layer(*layer.id()).get();
    return nullptr;
}

Layer* Promptbench::resolve_layer(const LayerRef& layer) {
    return const_cast<Layer*>(static_cast<const Promptbench*>(this)->resolve_layer(layer));
}

// ---- keyframe mirror ----

void Promptbench::sync_objects_to_layers() {
    for (const auto& layer : layers) {
        if (!layer) continue;
        // Without an instance here the mirror ends up empty; the layer's earlier keyframes are not
        // kept.
        ObjectPtr meta = sole_instance(*layer);
        KeyframeMap mirror;
        if (meta)
            for (const auto& [frame, kf] : meta->keyframes) mirror.set(frame, kf);
        // The mirror refers to the same keyframe objects as the instance, not to clones, so a
        // change inside a keyframe shows on both sides. Adding or removing a frame does not, and
        // needs a sync.
        layer->keyframes = std::move(mirror);
    }
}

// The reverse direction replaces the primary instance's whole map. If the layer has frames 3 and 8
// and the instance has 3, 5 and 8, the instance loses frame 5. Layers without a primary id or a
// registered record are skipped.
void Promptbench::sync_layers_to_objects() {
    for (const auto& layer : layers) {
        if (!layer) continue;
        const auto primary = primary_obj_id(*layer);
        if (!primary) continue;
        ObjectPtr* meta = objects.get(*primary);
        if (!meta || !*meta) continue;
        KeyframeMap keys;
        for (const auto& [frame, kf] : layer->keyframes) keys.set(frame, kf);
        (*meta)->keyframes = std::move(keys);
    }
}

// ---- names ----

std::set<std::string> Promptbench::taken_layer_names(std::optional<std::int64_t> exclude_id) const {
    std::set<std::string> taken;
    // The loop walks a copy of the list, so its iterators do not depend on the live list staying
    // unchanged.
    for (const auto& layer : LayerList(layers)) {
        if (!layer) continue;
        // Leaving out the layer being renamed lets it keep its present name without clashing with
        // itself.
        if (exclude_id && layer->object_id == *exclude_id) continue;
        taken.insert(layer->name);
    }
    return taken;
}

// This and the two methods below judge a name against the same taken set and differ only in the
// naming rule they hand it to.
std::string Promptbench::unique_name(const std::string& base, std::optional<std::int64_t> exclude_id) const {
    return layer_naming::unique_layer_name(base, taken_layer_names(exclude_id));
}

std::string Promptbench::resolve_name(const std::string& name, std::optional<std::int64_t> exclude_id) const {
    return layer_naming::resolve_explicit_name(name, taken_layer_names(exclude_id));
}

std::optional<std::string> Promptbench::name_refusal(const std::string& name,
                                                     std::optional<std::int64_t> exclude_id) const {
    return layer_naming::name_conflict(name, taken_layer_names(exclude_id));
}

// ---- duplication ----

std::vector<std::pair<std::int64_t, LayerPtr>> Promptbench::duplicate_layer(std::int64_t object_id,
                                                                           std::optional<std::string> name) {
    // Pairs each source id with its copy: the requested layer first, then for a folder the copies
    // of its contents. An unknown id gives an empty list.
    std::vector<std::pair<std::int64_t, LayerPtr>> result;
    LayerPtr src = get_layer(object_id);
    if (!src) return result;

    const std::int64_t new_id = take_layer_id();
    // An empty name counts as no name, and the copy then derives one from the source's.
    std::string copy_name = (name && !name->empty()) ? resolve_name(*name) : unique_name(src->name);
    std::string copy_color = _allocate_layer_color(new_id);
    // The alpha and masks folders are not taken over, so the copy does not point at the source's
    // files. The trimap done stamps are not passed either, so copied marks wait for a recompute.
    // The member list starts empty and is filled below.
    auto copy = std::make_shared<Layer>(LayerFields{
        .object_id = new_id,
        .name = std::move(copy_name),
        .color = std::move(copy_color),
        .visible = src->visible,
        .locked = src->locked,
        .overlay_alpha = src->overlay_alpha,
        .member_obj_ids = {},
        .constraint_bbox = src->constraint_bbox,
        .cleanup_crop_matched = src->cleanup_crop_matched,
        .crop_boxes = src->crop_boxes,
        .effect_rects = src->effect_rects,
        .effect_rect_keyframes = src->effect_rect_keyframes,
        .trimap_marks = src->trimap_marks,
        .trimap_carry = src->trimap_carry,
        .trimap_recovery_token = src->trimap_recovery_token,
        .soft_strength = src->soft_strength,
        .source = src->source,
        .source_label = src->source_label,
        .alpha_dir = std::nullopt,
        .masks_dir_str = std::nullopt,
        .merged_source_ids = src->merged_source_ids,
        // A copy of a merged layer keeps its provenance but is never taken for the merge
        // itself: the merged-layer matching only considers managed records.
        .merge_managed = src->merged_source_ids.empty(),
        .is_group = src->is_group,
        .group_id = src->group_id,
        .expanded = src->expanded,
    });
    // The copy must be in the list before its instances are made: allocate_object finds the parent
    // through get_layer, and without it the new ids would not reach the member list.
    layers.push_back(copy);
    result.emplace_back(object_id, copy);

    const std::vector<std::int64_t> members = src->member_obj_ids;
    for (std::size_t pos = 0; pos < members.size(); ++pos) {
        ObjectPtr* found = objects.get(members[pos]);
        // Points at the record itself, not into the table, because the inserts below may move the
        // table's entries.
        const ObjectMeta* source_meta = (found && *found) ? found->get() : nullptr;
        const std::string label = source_meta ? source_meta->label : std::string();
        const std::int64_t origin_frame = source_meta ? source_meta->origin_frame : 0;
        const std::string origin_kind = source_meta ? source_meta->origin_kind : std::string(ObjectOrigin::MANUAL);
        ObjectPtr made;
        // The first member becomes the primary under the layer's own id, the others take new ids.
        // Copying members 4 and 9 into layer 12 gives 12 and, if it is free, 13.
        if (pos == 0) {
            made = std::make_shared<ObjectMeta>(ObjectMeta{.sam3_obj_id = new_id,
                                                           .label = label,
                                                           .origin_frame = origin_frame,
                                                           .origin_kind = origin_kind,
                                                           .parent_layer_id = new_id});
            objects.set(new_id, made);
            copy->member_obj_ids.push_back(new_id);
            next_sam3_obj_id = std::max(next_sam3_obj_id, new_id + 1);
        } else {
            made = allocate_object(label, origin_frame, origin_kind, new_id);
        }
        // A member without a record still gets a counterpart, with an empty label, origin frame 0
        // and no keyframes.
        if (source_meta) made->keyframes = deep_copy(source_meta->keyframes);
    }

    // The mirror: with instances, the primary's own records (as a sync would leave it);
    // without, a copy of the source's mirror.
    copy->keyframes = deep_copy(src->keyframes);
    if (!copy->member_obj_ids.empty()) {
        if (ObjectPtr* primary = objects.get(copy->member_obj_ids.front()); primary && *primary) {
            KeyframeMap mirror;
            for (const auto& [frame, kf] : (*primary)->keyframes) mirror.set(frame, kf);
            copy->keyframes = std::move(mirror);
        }
    }

    if (src->is_group) {
        const LayerList children = group_children(object_id);
        for (const auto& child : children) {
            for (auto& pair : duplicate_layer(child->object_id)) {
                // A child's copy still names the old folder and is moved to the new one here.
                // Deeper copies already name their own copied folder, set by the inner call, so
                // they do not match.
                if (pair.second->group_id == object_id) pair.second->group_id = new_id;
                result.push_back(std::move(pair));
            }
        }
    }

    // The contents of a folder have been announced by the inner calls before the folder itself is.
    emit_quietly(notifier->layer_added, new_id);
    return result;
}

}  // namespace tsy::promptbench
