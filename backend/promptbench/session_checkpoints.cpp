// Resume checkpoints of a stopped track, per-frame crop boxes measured from masks, and the
// effect rectangles and box unions of derived layers.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "backend/base/mattes/crop_window.h"
#include "backend/base/core/errors.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

namespace {

// Both <cctype> calls take an unsigned char cast because a negative char passed to them is
// undefined behaviour. Text made only of whitespace comes back empty, and " Forward " comes back
// as "forward".
std::string trimmed_lower(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string out(s.substr(b, e - b));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct CheckpointRecord {
    std::int64_t layer_id = 0;
    std::int64_t obj_id = 0;
    std::int64_t frame_index = 0;
    std::string mask_path;
    std::string direction;
};

// None for a record that cannot be read: no map, a key missing, a value that does not
// convert.
std::optional<CheckpointRecord> read_checkpoint(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    // Only these four keys are required. A record without a direction is still read, with the
    // direction left as empty text.
    for (const char* key : {"layer_id", "obj_id", "frame_index", "mask_path"})
        if (!record.contains(key)) return std::nullopt;
    // The converters report a bad value by throwing, so one unreadable field rejects the whole
    // record. Only the two error types below are absorbed; any other exception reaches the caller.
    try {
        CheckpointRecord out;
        out.layer_id = values::to_int(record.at("layer_id"));
        out.obj_id = values::to_int(record.at("obj_id"));
        out.frame_index = values::to_int(record.at("frame_index"));
        out.mask_path = values::str(record.at("mask_path"));
        out.direction = json_fields::text_or_empty(record, "direction");
        return out;
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (const TypeError&) {
        return std::nullopt;
    }
}

}  // namespace

namespace detail {

// Rounds the sides to five decimals and rejects a box that has no width or height left. Sides are
// not clamped to 0..1, so a finite box reaching outside the frame passes.
std::optional<Box> normalised_crop_box(const Box& box) {
    Box out{};
    for (std::size_t i = 0; i < 4; ++i) {
        // An infinite side passes the size test, but the project reader drops it, so the
        // box held here would not be the box a save and a load give back.
        if (!std::isfinite(box[i])) return std::nullopt;
        out[i] = values::round_to(box[i], 5);
    }
    // The test runs on the rounded sides: a box from 0.100001 to 0.100004 has width before
    // rounding, but both sides become 0.1 and it is rejected.
    if (!(out[2] > out[0]) || !(out[3] > out[1])) return std::nullopt;
    return out;
}

}  // namespace detail

// ---- resume checkpoints ----

std::int64_t Promptbench::apply_resume_checkpoints(const std::vector<Json>& records) {
    std::int64_t count = 0;
    for (const Json& raw : records) {
        const auto record = read_checkpoint(raw);
        if (!record) continue;
        LayerPtr layer = get_layer(record->layer_id);
        // A record counts only while its object still exists and is still a member of the named
        // layer, so a stale record is skipped rather than attached to something else.
        if (!layer || !objects.contains(record->obj_id)) continue;
        const auto& members = layer->member_obj_ids;
        if (std::find(members.begin(), members.end(), record->obj_id) == members.end()) continue;
        if (record->mask_path.empty()) continue;
        // The operator's own key on that frame always wins over a generated one.
        if (authored_key_at(record->obj_id, record->frame_index)) continue;
        // This may hand back a generated key that already sits on the frame, which is why the
        // prompt, flags, direction and cached masks are all overwritten below.
        KeyframePtr key = get_or_create_keyframe(record->obj_id, record->frame_index);
        if (!key) continue;
        key->prompt = PromptBlock(PromptBlockInit{.mask_path = record->mask_path});
        key->is_corrective = false;
        key->is_resume_checkpoint = true;
        // The match is exact, so "Forward" or an empty text leaves the direction unset. Such a key
        // is later removed only by a clear that does not filter on direction.
        if (record->direction == "forward" || record->direction == "backward") key->resume_direction = record->direction;
        else key->resume_direction.reset();
        // Pixels cached for an earlier mask must not outlive the change of mask path.
        key->base_mask = cv::Mat();
        key->mask_cache = cv::Mat();
        // Only the primary instance's keys live in the mirror: a secondary's key there
        // would be pushed into the primary by the next mirror-to-instance sync and replace
        // whatever the operator authored on that frame.
        if (!members.empty() && members.front() == record->obj_id) layer->keyframes.set(record->frame_index, key);
        ++count;
        emit_quietly(notifier->prompt_added, record->layer_id, record->frame_index);
    }
    return count;
}

// Clears checkpoints in two places under the same filters: the live keys held by the objects, and
// the stored records in _resume_checkpoints. The result counts live keys only, so it can be 0
// although records were dropped.
std::int64_t Promptbench::clear_resume_checkpoints(const ClearCheckpointsOptions& options) {
    std::optional<std::string> direction;
    if (options.direction && !options.direction->empty()) direction = trimmed_lower(*options.direction);
    // No direction, an empty one and "bidirectional" all mean that direction is not filtered.
    const bool any_direction = !direction || *direction == "bidirectional";
    // An absent layer list allows every layer, while a list that is present but empty allows none,
    // so nothing with a readable layer id is cleared.
    std::optional<std::set<std::int64_t>> allowed;
    if (options.layer_ids) allowed.emplace(options.layer_ids->begin(), options.layer_ids->end());

    std::int64_t count = 0;
    std::set<std::int64_t> touched;
    for (auto& [id, meta] : objects) {
        (void)id;
        if (!meta || !meta->parent_layer_id) continue;
        const std::int64_t parent = *meta->parent_layer_id;
        if (allowed && !allowed->count(parent)) continue;
        for (const std::int64_t frame : meta->keyframes.keys()) {
            const KeyframePtr key = *meta->keyframes.get(frame);
            if (!key || !key->is_resume_checkpoint) continue;
            // Both sides are optionals, so a key without a direction differs from any requested
            // one and stays.
            if (!any_direction && key->resume_direction != direction) continue;
            meta->keyframes.erase(frame);
            touched.insert(parent);
            ++count;
        }
    }

    // The stored list is filtered as well, because a record left in it would recreate the cleared
    // key if the list were applied again.
    std::vector<Json> kept;
    for (const Json& record : _resume_checkpoints) {
        std::optional<std::int64_t> layer_id;
        std::string record_direction;
        if (record.is_object() && record.contains("layer_id")) {
            layer_id = values::try_int(record.at("layer_id"));
            record_direction = json_fields::text_or_empty(record, "direction");
        }
        // A record whose layer id cannot be read matches no filter and is kept, even when the call
        // asks for everything to be cleared.
        if (!layer_id) {
            kept.push_back(record);
            continue;
        }
        const bool layer_matches = !allowed || allowed->count(*layer_id);
        // The dereference is guarded by the left side: any_direction is false only when a
        // direction was given. The record's text is compared as stored, without trimming or
        // lowering.
        const bool direction_matches = any_direction || record_direction == *direction;
        if (!(layer_matches && direction_matches)) kept.push_back(record);
    }
    _resume_checkpoints = std::move(kept);

    // Keys were erased from the objects alone, so the layers' mirror of them has to be refreshed.
    // Dropping stored records does not need this.
    if (!touched.empty()) sync_objects_to_layers();
    return count;
}

// ---- crop boxes ----

bool Promptbench::set_layer_crop_boxes(std::int64_t object_id, const std::map<std::int64_t, Box>& boxes) {
    LayerPtr layer = get_layer(object_id);
    if (!layer) return false;
    std::map<std::int64_t, Box> normalised;
    for (const auto& [frame, box] : boxes)
        if (auto kept = detail::normalised_crop_box(box)) normalised[frame] = *kept;
    // The comparison is made after rounding, so sending the same unrounded boxes again reports no
    // change. True means the stored map really became different.
    if (layer->crop_boxes == normalised) return false;
    layer->crop_boxes = std::move(normalised);
    return true;
}

bool Promptbench::set_layer_crop_boxes(std::int64_t object_id, const Json& boxes) {
    // An unknown layer is answered before the input is looked at, so it gives false even where the
    // boxes would otherwise throw.
    if (!get_layer(object_id)) return false;
    std::map<std::int64_t, Box> parsed;
    if (boxes.is_object()) {
        for (auto it = boxes.begin(); it != boxes.end(); ++it) {
            const Json& raw = it.value();
            if (!raw.is_array() || raw.size() != 4) continue;
            Box box{};
            bool readable = true;
            for (std::size_t i = 0; i < 4 && readable; ++i) {
                const auto v = values::try_float(raw[i]);
                if (v) box[i] = *v;
                else readable = false;
            }
            // The box is judged before its frame key is converted, so a bad box under an
            // unreadable key is skipped without an error. The box is stored unrounded here; the
            // map overload rounds it.
            if (!readable || !detail::normalised_crop_box(box)) continue;
            // A frame key that is not a whole number is the caller's error, not a bad box.
            parsed[values::int_of_text(it.key())] = box;
        }
    } else if (!boxes.is_null()) {
        // Null does not end here: it leaves the parsed map empty, and that clears the layer's
        // boxes.
        throw TypeError("crop boxes must be a map from frame to box");
    }
    return set_layer_crop_boxes(object_id, parsed);
}

// Merges by frame, with the new box winning. A new box that fails normalisation still replaces the
// old one in the merged map and is then dropped, so that frame ends up with no box.
bool Promptbench::update_layer_crop_boxes(std::int64_t object_id, const std::map<std::int64_t, Box>& boxes) {
    LayerPtr layer = get_layer(object_id);
    if (!layer) return false;
    std::map<std::int64_t, Box> merged = layer->crop_boxes;
    for (const auto& [frame, box] : boxes) merged[frame] = box;
    return set_layer_crop_boxes(object_id, merged);
}

// The map type is spelled out to select the map overload, since bare braces could also stand for a
// Json value. Returns false when there was nothing to clear.
bool Promptbench::clear_layer_crop_boxes(std::int64_t object_id) { return set_layer_crop_boxes(object_id, std::map<std::int64_t, Box>{}); }

bool Promptbench::_record_mask_crop_box(const Layer& layer, std::int64_t frame_index, const cv::Mat& mask_np) {
    try {
        const auto bbox = crop_window::mask_bbox(mask_np);
        if (!bbox) return false;
        const int height = mask_np.dims >= 2 ? mask_np.size[0] : 0;
        const int width = mask_np.dims >= 2 ? mask_np.size[1] : 0;
        if (width <= 0 || height <= 0) return false;
        const double w = width, h = height;
        // The box from mask_bbox ends on the last foreground pixel, so 1 is added to reach its far
        // edge. In a mask 100 wide, columns 10 to 19 give 0.1 to 0.2; without the addition a mask
        // one pixel wide would have no width and be rejected.
        const Box box = {(*bbox)[0] / w, (*bbox)[1] / h, ((*bbox)[2] + 1) / w, ((*bbox)[3] + 1) / h};
        return update_layer_crop_boxes(layer.object_id, {{frame_index, box}});
    } catch (const std::exception& e) {
        // A failed measurement is only logged, so it never interrupts the caller that is storing a
        // mask.
        logger().debug("anchor crop box failed: %s", describe_exception(e));
        return false;
    }
}

// Empty masks are turned away before a keyframe is looked up, so they never create one. The result
// tells whether the crop box changed, not whether the mask was stored: recording the same mask
// twice caches it both times and returns false the second time.
bool Promptbench::record_anchor_mask(const LayerRef& layer, std::int64_t frame_index, const cv::Mat& mask_np,
                                     KeyframePtr keyframe) {
    if (mask_np.empty()) return false;
    if (!crop_window::mask_has_foreground(mask_np)) return false;
    Layer* target = resolve_layer(layer);
    if (!target) return false;
    KeyframePtr key = keyframe ? std::move(keyframe) : get_or_create_keyframe_for_layer(*target, frame_index);
    // Shared, not copied: the caller hands over an array it no longer changes.
    key->mask_cache = mask_np;
    return _record_mask_crop_box(*target, frame_index, mask_np);
}

// Brings a frame's box back in line with its mask: a mask with foreground is measured again, and
// an empty one removes the frame's box. Boxes on other frames stay.
bool Promptbench::restore_frame_crop_box(const LayerRef& layer, std::int64_t frame_index, const cv::Mat& mask_np) {
    Layer* target = resolve_layer(layer);
    if (!target) return false;
    if (!mask_np.empty() && crop_window::mask_has_foreground(mask_np))
        return _record_mask_crop_box(*target, frame_index, mask_np);
    if (!target->crop_boxes.count(frame_index)) return false;
    std::map<std::int64_t, Box> rest = target->crop_boxes;
    rest.erase(frame_index);
    return set_layer_crop_boxes(target->object_id, rest);
}

// ---- effect regions and box unions ----

std::vector<Box> Promptbench::resolve_effect_rects(const LayerRef& ref) const {
    std::vector<Box> out;
    const Layer* layer = resolve_layer(ref);
    if (!layer) return out;
    std::set<Box> seen;
    auto take = [&](const Layer& from) {
        for (const Box& rect : from.effect_rects) {
            // Rounding serves only to spot duplicates: 0.1234561 and 0.1234564 share the key
            // 0.123456, so the first rectangle is kept, with its own unrounded sides. The layer's
            // own rectangles are taken first and therefore win over those of its sources.
            Box key{};
            for (std::size_t i = 0; i < 4; ++i) key[i] = values::round_to(rect[i], 6);
            if (!seen.insert(key).second) continue;
            out.push_back(rect);
        }
    };
    take(*layer);
    // Direct sources only: a derived source brings its own rectangles, not its sources'.
    for (std::int64_t source_id : layer->merged_source_ids)
        if (LayerPtr source = get_layer(source_id)) take(*source);
    return out;
}

OrderedMap<std::int64_t, Box> Promptbench::_union_crop_boxes(const std::vector<std::int64_t>& source_ids) const {
    // Boxes are united frame by frame. A frame that only one source covers is still included, and
    // a source without boxes adds nothing.
    OrderedMap<std::int64_t, Box> united;
    for (std::int64_t source_id : source_ids) {
        LayerPtr source = get_layer(source_id);
        if (!source || source->crop_boxes.empty()) continue;
        for (const auto& [frame, box] : source->crop_boxes) {
            if (!std::all_of(box.begin(), box.end(), [](double v) { return std::isfinite(v); })) continue;
            if (!(box[2] > box[0]) || !(box[3] > box[1])) continue;
            const Box* so_far = united.get(frame);
            // The earlier box is copied out before the map is written, so the pointer into the map
            // is not needed during the update. The first box on a frame has no prior.
            const std::optional<layer_masks::NormBox> prior =
                so_far ? std::optional<layer_masks::NormBox>(*so_far) : std::nullopt;
            united.set(frame, layer_masks::union_norm_bbox(prior, box));
        }
    }
    return united;
}

}  // namespace tsy::promptbench
