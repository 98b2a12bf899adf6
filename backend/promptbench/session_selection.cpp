// What the selection means once folders are resolved, which layers count as visible and
// locked through their folder, which layers a track takes, and the session's side of
// deleting layers.
#include <algorithm>

#include "backend/base/mattes/layer_sources.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

// ---- selection ----

std::set<std::int64_t> Promptbench::expand_selection(const std::set<std::int64_t>& ids) const {
    // Because the result is a set, a layer chosen both directly and through its folder appears
    // once. A folder contributes its children but not its own id, and an empty folder contributes
    // nothing. Selecting folder 3, which holds 5 and 6, together with 6 gives {5, 6}.
    std::set<std::int64_t> out;
    for (std::int64_t id : ids) {
        LayerPtr layer = get_layer(id);
        if (layer && layer->is_group) {
            for (const auto& child : group_children(id)) out.insert(child->object_id);
        } else {
            // Stale ids pass through; their consumers decide what they mean.
            out.insert(id);
        }
    }
    return out;
}

// The result follows the display order, not the numeric order of the id set. Stale ids that
// expand_selection lets through drop out here, since no displayed layer carries them.
LayerList Promptbench::selected_layers_in_order() const {
    const std::set<std::int64_t> ids = expand_selection(selected_layer_ids);
    LayerList out;
    if (ids.empty()) return out;
    for (const auto& layer : layer_display_order())
        if (ids.count(layer->object_id) && !layer->is_group) out.push_back(layer);
    return out;
}

// This tests the raw selection, not the expanded one. An active child whose folder alone is
// selected therefore yields null here, while active_selected_layer still finds it.
LayerPtr Promptbench::active_layer_in_selection() const {
    LayerPtr layer = get_active_layer();
    if (!layer) return nullptr;
    return selected_layer_ids.count(layer->object_id) ? layer : nullptr;
}

// Works on the expanded selection, so it never returns a folder. When no layer is active, or the
// active one lies outside the selection, the first selected layer in display order stands in.
LayerPtr Promptbench::active_selected_layer() const {
    const LayerList ordered = selected_layers_in_order();
    if (ordered.empty()) return nullptr;
    if (active_layer_id) {
        for (const auto& layer : ordered)
            if (layer->object_id == *active_layer_id) return layer;
    }
    return ordered.front();
}

std::vector<std::int64_t> Promptbench::selected_contract_ids() const {
    std::vector<std::int64_t> out;
    for (const auto& layer : selected_layers_in_order()) out.push_back(layer->object_id);
    return out;
}

// ---- folder cascade ----

bool Promptbench::effective_visible(const Layer& layer) const {
    // The layer's own flag comes first, so a visible folder cannot show a hidden child. A group id
    // that resolves to nothing, or to a layer that is no folder, hides nothing. The walk stops at
    // the direct parent.
    if (!layer.visible) return false;
    if (!layer.group_id) return true;
    LayerPtr parent = get_layer(*layer.group_id);
    if (!parent || !parent->is_group) return true;
    return parent->visible;
}

// Mirrors effective_visible with the sense reversed: a lock on either the layer or its direct
// folder is enough, and an unresolved folder adds none.
bool Promptbench::effective_locked(const Layer& layer) const {
    if (layer.locked) return true;
    if (!layer.group_id) return false;
    LayerPtr parent = get_layer(*layer.group_id);
    if (!parent || !parent->is_group) return false;
    return parent->locked;
}

LayerList Promptbench::visible_layers() const { return layers_on_plate(view()); }

// Visibility and locks play no part, so hidden and locked layers are included.
std::set<std::int64_t> Promptbench::exportable_layer_ids() const {
    std::set<std::int64_t> out;
    for (const auto& layer : layers)
        if (layer && !layer->is_group) out.insert(layer->object_id);
    return out;
}

// ---- track scope ----

LayerList Promptbench::trackable_layers(const TrackableOptions& options) const {
    LayerList eligible;
    for (const auto& layer : layers) {
        if (!layer || layer->is_group) continue;
        if (!layer_sources::is_sam_source(layer->source)) continue;
        // The cascaded checks matter here: a visible, unlocked layer inside a hidden or locked
        // folder is still left out.
        if (!effective_visible(*layer)) continue;
        if (effective_locked(*layer)) continue;
        eligible.push_back(layer);
    }
    // A selection narrows the scope and never widens it: one that names only an empty
    // folder expands to nothing and so tracks nothing, rather than every layer.
    if (!selected_layer_ids.empty()) {
        // Filtering the eligible list, rather than looking up the chosen ids, keeps the order of
        // the layer list and lets stale ids match nothing.
        const std::set<std::int64_t> chosen = expand_selection(selected_layer_ids);
        LayerList narrowed;
        for (const auto& layer : eligible)
            if (chosen.count(layer->object_id)) narrowed.push_back(layer);
        eligible = std::move(narrowed);
    }
    if (options.require_prompts) {
        LayerList with_prompts;
        for (const auto& layer : eligible)
            if (layer_has_prompts(*layer)) with_prompts.push_back(layer);
        eligible = std::move(with_prompts);
    }
    return eligible;
}

// Tests the raw set, as trackable_layers does, so a selection that expands to nothing still counts
// as the scope.
bool Promptbench::track_scope_is_selection() const { return !selected_layer_ids.empty(); }

bool Promptbench::layer_has_prompts(const LayerRef& ref) const {
    const Layer* layer = resolve_layer(ref);
    if (!layer) return false;
    // Any keyframe counts, whatever its prompt holds, in the mirror or in an instance.
    if (!layer->keyframes.empty()) return true;
    // Member ids without an object, or with a null one, are passed over.
    for (std::int64_t member : layer->member_obj_ids) {
        const ObjectPtr* meta = objects.get(member);
        if (meta && *meta && !(*meta)->keyframes.empty()) return true;
    }
    return false;
}

// ---- deletion ----

std::vector<deletion::LayerFootprint> Promptbench::deletion_footprint(const std::vector<std::int64_t>& layer_ids,
                                                                      const FootprintOptions& options) const {
    LayerList taken;
    std::set<std::int64_t> seen;
    // The lambda receives itself as an argument so that it can recurse. Marking the id before
    // descending makes repeated ids harmless and ends any loop between folders. Asking for folder
    // 5 and its child 7 takes 5, then 7 once.
    auto take = [&](auto&& self, const LayerPtr& layer) -> void {
        if (!seen.insert(layer->object_id).second) return;
        taken.push_back(layer);
        if (layer->is_group)
            for (const auto& child : group_children(layer->object_id)) self(self, child);
    };
    for (std::int64_t id : layer_ids)
        if (LayerPtr layer = get_layer(id)) take(take, layer);
    std::vector<deletion::LayerFootprint> out;
    for (const auto& layer : taken) {
        // The filter reads the layer's own flag and runs after the walk, so a locked folder is
        // left out while its unlocked children remain.
        if (options.respect_locked && layer->locked) continue;
        out.push_back(footprint_of(*layer));
    }
    return out;
}

std::pair<std::set<std::string>, std::set<std::int64_t>> Promptbench::live_bounds_excluding(
    const std::vector<std::int64_t>& layer_ids) const {
    // Just the ids passed in are excluded. Children of an excluded folder count as live unless
    // they are named too.
    const std::set<std::int64_t> doomed(layer_ids.begin(), layer_ids.end());
    std::set<std::string> uids;
    std::set<std::int64_t> obj_ids;
    for (const auto& layer : layers) {
        if (!layer || doomed.count(layer->object_id)) continue;
        // A folder's uid is recorded before the folder is skipped, because it holds a uid but
        // contributes no object ids.
        uids.insert(layer->artifact_uid);
        if (layer->is_group) continue;
        // A layer without members stands for itself. Layer 4 with no members adds 4, while layer 5
        // with members 8 and 9 adds 8 and 9 but not 5.
        if (layer->member_obj_ids.empty()) obj_ids.insert(layer->object_id);
        else obj_ids.insert(layer->member_obj_ids.begin(), layer->member_obj_ids.end());
    }
    return {std::move(uids), std::move(obj_ids)};
}

bool Promptbench::_delete_layer_record(std::int64_t object_id) {
    auto it = std::find_if(layers.begin(), layers.end(),
                           [&](const LayerPtr& l) { return l && l->object_id == object_id; });
    if (it == layers.end()) return false;
    LayerPtr layer = *it;
    // Children outlive their folder. Clearing their group id keeps them from pointing at a record
    // that is about to go.
    if (layer->is_group)
        for (const auto& child : group_children(object_id)) child->group_id.reset();
    const std::set<std::int64_t> members(layer->member_obj_ids.begin(), layer->member_obj_ids.end());
    layers.erase(std::find(layers.begin(), layers.end(), layer));
    selected_layer_ids.erase(object_id);
    if (active_layer_id == object_id) active_layer_id.reset();
    if (selection_anchor == object_id) selection_anchor.reset();
    // This must follow the erase, or the deleted layer's own list would keep its members alive. If
    // it listed 8 and 9 and another layer lists 9, only object 8 is removed.
    for (std::int64_t member : members) {
        const bool still_listed = std::any_of(layers.begin(), layers.end(), [&](const LayerPtr& l) {
            return l && std::find(l->member_obj_ids.begin(), l->member_obj_ids.end(), member) !=
                            l->member_obj_ids.end();
        });
        if (!still_listed) objects.erase(member);
    }
    return true;
}

}  // namespace tsy::promptbench
