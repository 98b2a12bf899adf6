// One-level folders, the display order of the layer tree, and moves by drag and drop.
// Every change of membership or order ends by rewriting `layers` into display order, so a
// folder header is always directly followed by its children.
#include <algorithm>
#include <map>
#include <set>

#include "backend/base/core/errors.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

namespace {

std::string target_not_group(std::int64_t id) { return "Target layer " + std::to_string(id) + " is not a group"; }

// Compares records by address rather than by id, so two records sharing an id are told apart.
// Returns -1 when the record is not listed.
std::ptrdiff_t index_of(const LayerList& list, const Layer* layer) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == layer) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace

bool Promptbench::is_group(const LayerRef& layer) const {
    const Layer* record = resolve_layer(layer);
    return record && record->is_group;
}

// Children come back in list order. The result is a separate list, so callers can change
// membership while walking it.
LayerList Promptbench::group_children(std::int64_t group_id) const {
    LayerList out;
    for (const auto& layer : layers)
        if (layer && !layer->is_group && layer->group_id && *layer->group_id == group_id) out.push_back(layer);
    return out;
}

LayerPtr Promptbench::create_group(const std::string& name, const std::vector<std::int64_t>& member_ids,
                                   std::optional<std::string> color) {
    // Every member is checked before an id is taken or a layer is changed, so the nesting error
    // leaves the session as it was. Unknown ids are skipped.
    LayerList members;
    for (std::int64_t id : member_ids) {
        LayerPtr layer = get_layer(id);
        if (!layer) continue;
        if (layer->is_group)
            throw ValueError("Cannot group layer " + std::to_string(id) + ": nesting groups is unsupported");
        members.push_back(layer);
    }

    const std::int64_t new_id = take_layer_id();
    // Keeps the object id counter above the id just given to the folder.
    next_sam3_obj_id = std::max(next_sam3_obj_id, new_id + 1);
    if (!color) color = _allocate_layer_color(new_id);
    std::string final_name = unique_name(name.empty() ? std::string(DEFAULT_GROUP_NAME) : name);
    auto header = std::make_shared<Layer>(
        LayerFields{.object_id = new_id, .name = std::move(final_name), .color = std::move(color), .is_group = true});

    for (const auto& member : members) member->group_id = new_id;
    // The header goes in where its topmost member stands, or at the top if the folder is empty.
    // With layers A, B, C, D and members D and B, it is inserted before B, and the reordering then
    // gives A, header, B, D, C.
    std::ptrdiff_t position = members.empty() ? 0 : static_cast<std::ptrdiff_t>(layers.size());
    for (const auto& member : members) {
        const std::ptrdiff_t at = index_of(layers, member.get());
        if (at >= 0) position = std::min(position, at);
    }
    layers.insert(layers.begin() + position, header);
    _normalize_group_order();
    notifier->layer_added.emit(new_id);
    return header;
}

bool Promptbench::add_to_group(std::int64_t layer_id, std::int64_t group_id) {
    LayerPtr layer = get_layer(layer_id);
    LayerPtr target = get_layer(group_id);
    if (!layer || !target) return false;
    if (!target->is_group) throw ValueError(target_not_group(group_id));
    if (layer->is_group) throw ValueError("Cannot nest a group inside a group (unsupported)");
    // A layer already in this folder causes no reordering and no signal.
    if (layer->group_id == group_id) return false;
    layer->group_id = group_id;
    // The newcomer's place among the children follows its place in the list, so a layer that stood
    // above the folder becomes its first child.
    _normalize_group_order();
    notifier->layer_changed.emit(layer_id);
    return true;
}

bool Promptbench::remove_from_group(std::int64_t layer_id) {
    LayerPtr layer = get_layer(layer_id);
    if (!layer || !layer->group_id) return false;
    layer->group_id.reset();
    // The freed layer becomes a top-level entry and lands below the children that remain: header,
    // A, B without A becomes header, B, A.
    _normalize_group_order();
    notifier->layer_changed.emit(layer_id);
    return true;
}

bool Promptbench::ungroup(std::int64_t group_id) {
    LayerPtr header = get_layer(group_id);
    if (!header || !header->is_group) return false;
    // Children lose their membership but stay in the session; only the header is erased.
    for (const auto& child : group_children(group_id)) child->group_id.reset();
    auto it = std::find_if(layers.begin(), layers.end(),
                           [&](const LayerPtr& l) { return l && l->object_id == group_id; });
    if (it != layers.end()) layers.erase(it);
    // The selection, the active layer and the anchor hold ids, so each must let go of the header
    // that has just left the list.
    selected_layer_ids.erase(group_id);
    if (active_layer_id == group_id) active_layer_id.reset();
    if (selection_anchor == group_id) selection_anchor.reset();
    _normalize_group_order();
    notifier->layer_removed.emit(group_id);
    return true;
}

LayerList Promptbench::layer_display_order() const {
    std::set<std::int64_t> folder_ids;
    for (const auto& layer : layers)
        if (layer && layer->is_group) folder_ids.insert(layer->object_id);
    // A layer whose folder id matches no listed folder is treated as top-level, so it still
    // appears in the order.
    auto is_child = [&](const Layer& l) { return !l.is_group && l.group_id && folder_ids.count(*l.group_id); };

    // Children are gathered beforehand, so one listed above its header is still placed below it.
    std::map<std::int64_t, LayerList> children;
    for (const auto& layer : layers)
        if (layer && is_child(*layer)) children[*layer->group_id].push_back(layer);

    LayerList out;
    std::set<std::int64_t> placed;
    for (const auto& layer : layers) {
        if (!layer || placed.count(layer->object_id) || is_child(*layer)) continue;
        out.push_back(layer);
        placed.insert(layer->object_id);
        if (!layer->is_group) continue;
        for (const auto& child : children[layer->object_id]) {
            if (placed.count(child->object_id)) continue;
            out.push_back(child);
            placed.insert(child->object_id);
        }
    }
    // Catches children whose header was passed over because another record with the same id had
    // already been placed.
    for (const auto& layer : layers) {
        if (!layer || placed.count(layer->object_id)) continue;
        out.push_back(layer);
        placed.insert(layer->object_id);
    }
    return out;
}

// Rewrites the list in display order. Records are compared by address, since an id comparison
// would lose the second record under a shared id. Null entries are dropped.
void Promptbench::_normalize_group_order() {
    LayerList ordered = layer_display_order();
    // A second record under an id already listed (only a hand-edited record brings one)
    // is kept, at the end, rather than dropped from the session.
    std::set<const Layer*> kept;
    for (const auto& layer : ordered) kept.insert(layer.get());
    for (const auto& layer : layers)
        if (layer && !kept.count(layer.get())) ordered.push_back(layer);
    layers = std::move(ordered);
}

bool Promptbench::move_layers(const std::vector<std::int64_t>& layer_ids, const MoveLayersOptions& options) {
    const std::set<std::int64_t> requested(layer_ids.begin(), layer_ids.end());
    // The block follows the list order, not the order of the request, and folders among the
    // requested ids are ignored.
    LayerList block;
    for (const auto& layer : layers)
        if (layer && requested.count(layer->object_id) && !layer->is_group) block.push_back(layer);
    if (block.empty()) return false;

    // The target is checked before any membership changes, so the error leaves the layers
    // untouched.
    LayerPtr target;
    if (options.target_group_id) {
        target = get_layer(*options.target_group_id);
        if (!target || !target->is_group) throw ValueError(target_not_group(*options.target_group_id));
    }
    auto in_block = [&](const Layer* l) {
        return std::any_of(block.begin(), block.end(), [&](const LayerPtr& b) { return b.get() == l; });
    };
    LayerPtr before;
    if (options.before_id) {
        before = get_layer(*options.before_id);
        // A layer that is itself being moved cannot mark the drop position, so the position falls
        // back to the target folder or the end.
        if (before && in_block(before.get())) before.reset();
    }

    // A move without a target takes the layers out of their folders. This holds even if before_id
    // names a folder's child; the reordering then puts the block after that folder's last child.
    for (const auto& layer : block) {
        if (target) layer->group_id = target->object_id;
        else layer->group_id.reset();
    }

    LayerList remaining;
    for (const auto& layer : layers)
        if (!in_block(layer.get())) remaining.push_back(layer);

    // The position named by before_id comes first, then the place right below the target's header,
    // then the end of the list.
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(remaining.size());
    if (before) {
        at = index_of(remaining, before.get());
    } else if (target) {
        at = index_of(remaining, target.get()) + 1;
    }
    if (at < 0) at = static_cast<std::ptrdiff_t>(remaining.size());
    remaining.insert(remaining.begin() + at, block.begin(), block.end());
    layers = std::move(remaining);
    _normalize_group_order();
    // Signals go out once the order is final, so listeners read the finished list.
    for (const auto& layer : block) notifier->layer_changed.emit(layer->object_id);
    return true;
}

// Moves a header and its children as one block. A missing or unknown before_id, or one inside the
// block, sends it to the end.
bool Promptbench::move_group(std::int64_t group_id, std::optional<std::int64_t> before_id) {
    LayerPtr header = get_layer(group_id);
    if (!header || !header->is_group) return false;
    LayerList block{header};
    std::set<std::int64_t> block_ids{header->object_id};
    for (const auto& child : group_children(group_id)) {
        block.push_back(child);
        block_ids.insert(child->object_id);
    }
    LayerPtr before;
    if (before_id) {
        before = get_layer(*before_id);
        if (before && block_ids.count(before->object_id)) before.reset();
    }
    auto in_block = [&](const Layer* l) {
        return std::any_of(block.begin(), block.end(), [&](const LayerPtr& b) { return b.get() == l; });
    };
    LayerList remaining;
    for (const auto& layer : layers)
        if (!in_block(layer.get())) remaining.push_back(layer);
    std::ptrdiff_t at = before ? index_of(remaining, before.get()) : -1;
    if (at < 0) at = static_cast<std::ptrdiff_t>(remaining.size());
    remaining.insert(remaining.begin() + at, block.begin(), block.end());
    layers = std::move(remaining);
    // If before_id names a child of another folder, the block is first inserted between that
    // folder's header and child, and this step moves it below the folder's last child.
    _normalize_group_order();
    notifier->layer_changed.emit(group_id);
    return true;
}

}  // namespace tsy::promptbench
