// Merged layers and what they take over from their sources, the track hand-off record a
// remote track job returns, and the merge of a remote job's session copy into the live
// session.
#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/layer_sources.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

namespace fs = std::filesystem;

namespace {

// Gives one form to lists that name the same sources: {7, 3, 7} and {3, 7} both become {3, 7}.
std::vector<std::int64_t> normalised_ids(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Sorts, removes duplicates and drops empty uids, the same form _source_uids returns, so the two
// can be compared directly.
std::vector<std::string> uid_set(const std::vector<std::string>& uids) {
    std::set<std::string> set;
    for (const auto& uid : uids)
        if (!uid.empty()) set.insert(uid);
    return {set.begin(), set.end()};
}

// A list entry of a hand-off record: absent and null give an empty list.
std::vector<Json> list_entry(const Json& data, const char* key) {
    std::vector<Json> out;
    if (!data.contains(key) || data.at(key).is_null()) return out;
    const Json& raw = data.at(key);
    // Another type is refused and not read as empty, so that a malformed record cannot quietly
    // clear the state.
    if (!raw.is_array()) throw TypeError(std::string("track hand-off: \"") + key + "\" must be a list");
    for (const Json& item : raw) out.push_back(item);
    return out;
}

// Unlike list_entry, an explicit null is refused here; only an absent key reads as empty. The
// result refers into the record, or to a static empty map, so the record must outlive it.
const Json& map_entry(const Json& data, const char* key) {
    static const Json empty = Json::object();
    if (!data.contains(key)) return empty;
    const Json& raw = data.at(key);
    if (!raw.is_object()) throw TypeError(std::string("track hand-off: \"") + key + "\" must be a map");
    return raw;
}

const Json& list_of(const Json& value, const char* what) {
    if (!value.is_array()) throw TypeError(std::string("track hand-off: ") + what + " must be a list");
    return value;
}

// Resolves links in the part of the path that exists. If the file system reports an error, it
// falls back to tidying the path as text and does not throw.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    if (ec) out = p.lexically_normal();
    return out;
}

// Whether a folder a remote job named lies strictly below the clip root (a relative text
// is taken relative to the clip root). Links on the way are resolved where they exist.
bool inside_clip_root(const std::optional<fs::path>& clip_root, const std::string& text) {
    // Without a clip root nothing counts as inside, so no folder named by a job is bound at all.
    if (!clip_root || clip_root->empty() || text.empty()) return false;
    const fs::path root = resolved(fs::absolute(*clip_root));
    fs::path candidate(text);
    if (candidate.is_relative()) candidate = root / candidate;
    candidate = resolved(candidate);
    // Compares whole path components, not text. With the root /a/clip, the folder /a/clip2/x fails
    // at clip2, although its text begins with the root's.
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (c == candidate.end() || *r != *c) return false;
    }
    // Something must remain below the root. With the root /a/clip, /a/clip/masks passes, while
    // /a/clip and /a/clip/ do not.
    for (; c != candidate.end(); ++c)
        if (!c->empty() && *c != ".") return true;
    return false;
}

// Member lists are searched as well as the object table, since a layer may name an id that has no
// record.
bool lists_member(const LayerList& layers, std::int64_t id) {
    for (const auto& layer : layers)
        if (layer && std::find(layer->member_obj_ids.begin(), layer->member_obj_ids.end(), id) !=
                         layer->member_obj_ids.end())
            return true;
    return false;
}

// Rewrites the layer and instance ids of a track hand-off record that name renumbered
// layers and instances, so the outcome still points at them.
void renumber_outcome(Json& outcome, const std::map<std::int64_t, std::int64_t>& layer_moves,
                      const std::map<std::int64_t, std::map<std::int64_t, std::int64_t>>& instance_moves) {
    if (layer_moves.empty() && instance_moves.empty()) return;
    // Ids that were not moved map to themselves.
    auto moved_layer = [&](std::int64_t id) {
        auto it = layer_moves.find(id);
        return it == layer_moves.end() ? id : it->second;
    };
    if (outcome.contains("resume_checkpoints") && outcome.at("resume_checkpoints").is_array()) {
        for (Json& record : outcome.at("resume_checkpoints")) {
            if (!record.is_object() || !record.contains("layer_id")) continue;
            const std::int64_t layer_id = values::to_int(record.at("layer_id"));
            // The instance moves are filed under the layer's id in the job's copy, so the lookup
            // uses the id as the record still has it. If layer 5 moved to 21 along with its
            // primary, a checkpoint with layer 5 and instance 5 ends up with 21 in both places.
            auto moves = instance_moves.find(layer_id);
            if (moves != instance_moves.end() && record.contains("obj_id") && !record.at("obj_id").is_null()) {
                auto obj = moves->second.find(values::to_int(record.at("obj_id")));
                if (obj != moves->second.end()) record["obj_id"] = obj->second;
            }
            if (layer_moves.count(layer_id)) record["layer_id"] = moved_layer(layer_id);
        }
    }
    for (const char* key : {"track_lost_frames", "track_layer_bboxes"}) {
        if (!outcome.contains(key) || !outcome.at(key).is_object()) continue;
        // The ids are the map's keys, so the map is built anew: the entry under "5" moves to "21".
        // A key that is not a number is passed on as it is.
        Json renamed = Json::object();
        for (auto it = outcome.at(key).begin(); it != outcome.at(key).end(); ++it) {
            const auto id = values::try_int_of_text(it.key());
            renamed[id ? std::to_string(moved_layer(*id)) : it.key()] = it.value();
        }
        outcome[key] = std::move(renamed);
    }
    // Only ids that were moved are rewritten; entries of another shape stay untouched.
    if (outcome.contains("track_checkpoints_cleared") && outcome.at("track_checkpoints_cleared").is_array())
        for (Json& entry : outcome.at("track_checkpoints_cleared"))
            if (entry.is_object() && entry.contains("layer_ids") && entry.at("layer_ids").is_array())
                for (Json& id : entry.at("layer_ids"))
                    if (auto n = values::try_int(id); n && layer_moves.count(*n)) id = moved_layer(*n);
}

}  // namespace

// ---- merged layers ----

std::vector<std::string> Promptbench::_source_uids(const std::vector<std::int64_t>& source_ids) const {
    // Source ids without a layer, and layers without a uid, add nothing, so the result can be
    // shorter than the id list. The set gives it a fixed order for comparison.
    std::set<std::string> uids;
    for (std::int64_t id : source_ids) {
        LayerPtr layer = get_layer(id);
        if (!layer || layer->artifact_uid.empty()) continue;
        uids.insert(layer->artifact_uid);
    }
    return {uids.begin(), uids.end()};
}

std::optional<std::int64_t> Promptbench::find_merged_layer_id(const std::vector<std::int64_t>& source_layer_ids,
                                                              const MergePurposeOptions& options) const {
    const std::vector<std::int64_t> wanted_ids = normalised_ids(source_layer_ids);
    // An empty request must stop here, or it could match a merged layer that has no recorded
    // sources.
    if (wanted_ids.empty()) return std::nullopt;
    const std::vector<std::string> wanted_uids = _source_uids(wanted_ids);
    for (const auto& layer : layers) {
        if (!layer || !layer_sources::is_merged_source(layer->source)) continue;
        if (!layer->merge_managed) continue;
        if (layer->merge_purpose != options.merge_purpose) continue;
        std::vector<std::int64_t> stored = layer->merged_source_ids;
        std::sort(stored.begin(), stored.end());
        if (stored != wanted_ids) continue;
        // Equal ids are not enough. The uids noted at the merge must equal those the ids have now,
        // so a match fails once a source is gone or another layer holds its id.
        if (uid_set(layer->merged_source_uids) == wanted_uids) return layer->object_id;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Promptbench::reusable_merged_layer_id(const std::vector<std::int64_t>& source_layer_ids,
                                                                  const MergePurposeOptions& options) const {
    const std::string purpose = options.merge_purpose.empty() ? std::string(MERGE_PURPOSE_USER) : options.merge_purpose;
    // A user merge is never reused, and an empty purpose counts as one, so merging the same
    // sources twice gives two layers. Only other purposes look for an existing record.
    if (purpose == MERGE_PURPOSE_USER) return std::nullopt;
    return find_merged_layer_id(source_layer_ids, options);
}

// Returns either the id of a layer that exists already or a new number that no layer holds yet. A
// new number moves the counters on, so it is not handed out again while the merge is being made.
std::int64_t Promptbench::reserve_merged_layer_id(const std::vector<std::int64_t>& source_layer_ids,
                                                  const MergePurposeOptions& options) {
    if (auto reusable = reusable_merged_layer_id(source_layer_ids, options)) return *reusable;
    return take_layer_id();
}

LayerPtr Promptbench::add_merged_layer(const std::string& name, std::optional<fs::path> alpha_dir,
                                       const AddMergedLayerOptions& options) {
    const std::vector<std::int64_t> source_ids =
        normalised_ids(options.source_layer_ids.value_or(std::vector<std::int64_t>{}));
    const std::optional<std::string> masks_text =
        options.masks_dir ? std::optional<std::string>(options.masks_dir->string()) : std::nullopt;
    // An empty masks text stays in the record's text field but gives no path.
    const std::optional<fs::path> masks_path =
        (masks_text && !masks_text->empty()) ? std::optional<fs::path>(fs::path(*masks_text)) : std::nullopt;
    const std::optional<std::string> alpha_text =
        (alpha_dir && !alpha_dir->empty()) ? std::optional<std::string>(alpha_dir->string()) : std::nullopt;
    // Noted from the sources as they are now; find_merged_layer_id later compares these uids with
    // the current ones.
    const std::vector<std::string> source_uids = _source_uids(source_ids);

    LayerPtr record;
    // The same search that reserve_merged_layer_id makes, so an id reserved by reuse normally
    // leads back to its record here and does not reach the check for a taken id below.
    if (auto reusable = reusable_merged_layer_id(source_ids, {.merge_purpose = options.merge_purpose}))
        record = get_layer(*reusable);

    if (record) {
        // The record's own id is left out of the taken names, so a repeated merge can keep its
        // name.
        record->name = resolve_name(name, record->object_id);
        // The alpha folder is replaced only when a new one is given, while the masks folder is
        // replaced in any case, even by none.
        if (alpha_text) record->alpha_dir = alpha_text;
        record->masks_dir_str = masks_text;
        record->set_masks_dir(masks_path);
        record->visible = true;
        // Runs again on reuse, because the sources' boxes, opacity or folder may have changed
        // since the last merge.
        _inherit_from_sources(*record, source_ids);
        emit_quietly(notifier->layer_changed, record->object_id);
        return record;
    }

    std::int64_t new_id = 0;
    if (options.explicit_object_id) {
        new_id = *options.explicit_object_id;
        // A reserved number that another layer has taken since would make two layers
        // share one id, and every lookup would find only the first of them.
        if (LayerPtr holder = get_layer(new_id))
            throw ValueError("Object id " + std::to_string(new_id) + " already belongs to layer " +
                             values::repr(holder->name) + "; reserve a new id for this merge");
        // Both counters move past a given number: after id 40 neither stands below 41.
        next_object_id = std::max(next_object_id, new_id + 1);
        next_sam3_obj_id = std::max(next_sam3_obj_id, new_id + 1);
    } else {
        new_id = take_layer_id();
    }
    std::string color = options.color ? *options.color : _allocate_layer_color();
    // A merged layer owns its id but has no instances, hence the empty member list.
    auto layer = std::make_shared<Layer>(LayerFields{
        .object_id = new_id,
        .name = resolve_name(name),
        .color = std::move(color),
        .visible = true,
        .locked = false,
        .member_obj_ids = {},
        .source = std::string(layer_sources::MERGED),
        .alpha_dir = alpha_text,
        .masks_dir_str = masks_text,
        .merged_source_ids = source_ids,
        .merged_source_uids = source_uids,
        .merge_purpose = options.merge_purpose.empty() ? std::string(MERGE_PURPOSE_USER) : options.merge_purpose,
    });
    layer->set_masks_dir(masks_path);
    // The record takes over its sources' settings before it joins the list and is announced, so a
    // listener sees it complete.
    _inherit_from_sources(*layer, source_ids);
    layers.push_back(layer);
    emit_quietly(notifier->layer_added, new_id);
    return layer;
}

void Promptbench::_inherit_from_sources(Layer& layer, const std::vector<std::int64_t>& source_ids) const {
    LayerList sources;
    for (std::int64_t id : source_ids)
        if (LayerPtr source = get_layer(id)) sources.push_back(source);
    // Sources that no longer exist are skipped; if none is left, the layer keeps the settings it
    // has.
    if (sources.empty()) return;

    std::vector<std::int64_t> found_ids;
    for (const auto& source : sources) found_ids.push_back(source->object_id);
    std::map<std::int64_t, Box> boxes;
    for (const auto& [frame, box] : _union_crop_boxes(found_ids)) boxes[frame] = box;
    // Replaces the layer's crop boxes whole, so frames outside the union lose theirs, and an empty
    // union clears them all.
    layer.crop_boxes = std::move(boxes);

    // A source covering the whole frame does not widen the union of the restricted ones.
    std::optional<Box> constraint;
    // Builds the smallest box around the restricted sources: {10, 20, 50, 60} and {30, 5, 80, 40}
    // give {10, 5, 80, 60}.
    for (const auto& source : sources) {
        const Box& box = source->constraint_bbox;
        if (box == FULL_FRAME_BOX) continue;
        if (!constraint) {
            constraint = box;
            continue;
        }
        (*constraint)[0] = std::min((*constraint)[0], box[0]);
        (*constraint)[1] = std::min((*constraint)[1], box[1]);
        (*constraint)[2] = std::max((*constraint)[2], box[2]);
        (*constraint)[3] = std::max((*constraint)[3], box[3]);
    }
    // If every source covers the full frame, nothing is assigned and the layer's present box
    // stands.
    if (constraint) layer.constraint_bbox = *constraint;

    std::set<double> alphas;
    // Rounding to four places keeps tiny differences from counting: 0.5 and 0.50001 both read as
    // 0.5. If the sources really differ, the layer keeps its own opacity.
    for (const auto& source : sources) alphas.insert(values::round_to(source->overlay_alpha, 4));
    if (alphas.size() == 1) layer.overlay_alpha = *alphas.begin();

    if (!is_operator_layer(layer)) return;
    std::set<std::optional<std::int64_t>> folders;
    for (const auto& source : sources) folders.insert(source->group_id);
    // The layer joins a folder only if all sources found share it and it still exists. One source
    // in folder 3 and one outside any folder make two entries, so the layer stays where it is.
    if (folders.size() == 1 && *folders.begin() && get_layer(**folders.begin())) layer.group_id = *folders.begin();
}

// ---- track hand-off ----

Json Promptbench::track_runtime_handoff() const {
    // Writes the keys that apply_track_runtime_handoff reads, so a change to a name or shape here
    // must be made there too.
    Json out = Json::object();
    out["resume_checkpoints"] = Json(_resume_checkpoints);
    out["partial_track_stop"] = _partial_track_stop ? *_partial_track_stop : Json(nullptr);
    out["partial_track_masks_saved"] = _partial_track_masks_saved;
    out["vram_rollovers"] = Json(_vram_rollovers);
    Json lost = Json::object();
    // JSON map keys are text, so layer ids are written as text here and parsed back on the way in.
    // The frame sets become plain lists.
    for (const auto& [layer_id, frames] : _track_lost_frames)
        lost[std::to_string(layer_id)] = Json(std::vector<std::int64_t>(frames.begin(), frames.end()));
    out["track_lost_frames"] = std::move(lost);
    Json boxes = Json::object();
    for (const auto& [layer_id, box] : _track_layer_bboxes) boxes[std::to_string(layer_id)] = box;
    out["track_layer_bboxes"] = std::move(boxes);
    out["track_checkpoints_cleared"] = Json(_track_checkpoints_cleared);
    return out;
}

void Promptbench::apply_track_runtime_handoff(const Json& data) {
    if (!data.is_object()) throw TypeError("track hand-off record must be a map");
    // Decode everything before assigning anything, so a bad record changes nothing.
    std::vector<Json> resume = list_entry(data, "resume_checkpoints");
    // An absent stop and a null one both mean that there was none, which matches the null the
    // hand-off writes.
    std::optional<Json> stop;
    if (data.contains("partial_track_stop") && !data.at("partial_track_stop").is_null())
        stop = data.at("partial_track_stop");
    const std::int64_t masks_saved =
        data.contains("partial_track_masks_saved") ? values::to_int(data.at("partial_track_masks_saved")) : 0;
    std::vector<Json> rollovers = list_entry(data, "vram_rollovers");
    OrderedMap<std::int64_t, std::set<std::int64_t>> lost;
    const Json& lost_raw = map_entry(data, "track_lost_frames");
    for (auto it = lost_raw.begin(); it != lost_raw.end(); ++it) {
        std::set<std::int64_t> frames;
        for (const Json& f : list_of(it.value(), "a lost-frame list")) frames.insert(values::to_int(f));
        // Frames are added to the entry and do not replace it, so keys that parse to the same id
        // pool their frames. A frame list that is not a list throws while the session is still
        // unchanged.
        lost[values::int_of_text(it.key())].insert(frames.begin(), frames.end());
    }
    OrderedMap<std::int64_t, Json> boxes;
    const Json& boxes_raw = map_entry(data, "track_layer_bboxes");
    for (auto it = boxes_raw.begin(); it != boxes_raw.end(); ++it)
        boxes.set(values::int_of_text(it.key()), list_of(it.value(), "a layer box"));
    std::vector<Json> cleared = list_entry(data, "track_checkpoints_cleared");

    // The record replaces the track state whole: a list or map it lacks ends up empty here and is
    // not kept from before.
    _resume_checkpoints = std::move(resume);
    _partial_track_stop = std::move(stop);
    _partial_track_masks_saved = masks_saved;
    _vram_rollovers = std::move(rollovers);
    _track_lost_frames = std::move(lost);
    _track_layer_bboxes = std::move(boxes);
    _track_checkpoints_cleared = std::move(cleared);
}

// ---- remote results ----

RemoteMergeResult Promptbench::merge_remote_result(Promptbench* remote, const RemoteMergeOptions& options) {
    // Works in passes: layers are accepted or refused, then instances of accepted layers come
    // over, then the track record is narrowed to them, and last the counters, mirrors and signals
    // follow. The remote session is edited on the way, and added layers and instances are shared
    // with it afterwards, so it must not be used as an independent copy.
    RemoteMergeResult result;
    if (!remote) return result;

    std::map<std::int64_t, LayerPtr> local_by_id;
    std::map<std::string, LayerPtr> local_by_uid;
    for (const auto& layer : layers) {
        if (!layer) continue;
        local_by_id[layer->object_id] = layer;
        local_by_uid[layer->artifact_uid] = layer;
    }
    // Holds ids as they are after renumbering. The later passes use it to keep out everything that
    // belongs to a refused layer.
    std::set<std::int64_t> accepted_layer_ids;

    // Layers and instances share one id space, and the live session may have handed out
    // ids since the copy was sent: a new remote layer or instance under such an id takes a
    // fresh one, never the slot of another layer's instance.
    std::int64_t fresh_floor = std::max({next_object_id, next_sam3_obj_id, remote->next_object_id,
                                         remote->next_sam3_obj_id});
    // Asks both sessions, since an id free in one may be taken in the other. The search starts at
    // the highest of the four counters: with 12 and 15 here and 14 and 13 in the copy, the first
    // candidate is 15.
    auto id_in_use = [&](std::int64_t id) {
        if (get_layer(id) || objects.contains(id) || lists_member(layers, id)) return true;
        if (remote->objects.contains(id) || lists_member(remote->layers, id)) return true;
        for (const auto& layer : remote->layers)
            if (layer && layer->object_id == id) return true;
        return false;
    };
    auto take_fresh_id = [&] {
        std::int64_t id = fresh_floor;
        while (id_in_use(id)) ++id;
        // Raising the floor keeps two calls apart even when the first id has not been registered
        // yet.
        fresh_floor = id + 1;
        return id;
    };
    // Looks only at the live side. A remote layer's own ids are of course in use in the copy, so
    // id_in_use would report every one of them as a clash.
    auto taken_live = [&](std::int64_t id) {
        return objects.contains(id) || lists_member(layers, id) || get_layer(id) != nullptr;
    };
    std::map<std::int64_t, std::int64_t> layer_moves;
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> instance_moves;  // by the layer's id in the copy

    // A folder the job named is bound only when it lies inside this clip: a result must
    // never point a layer at, and so later write or delete through, a folder elsewhere.
    auto bindable = [&](std::int64_t oid, const char* kind, const std::string& text) {
        // A refused folder does not refuse the layer: it is logged and listed in the result, and
        // the caller decides what the layer keeps instead.
        if (inside_clip_root(options.clip_root, text)) return true;
        logger().warning("Not binding the remote %s folder %s of layer %s: it does not lie inside the clip root",
                         kind, text, std::to_string(oid));
        result.unbound_dirs.emplace_back(oid, text);
        return false;
    };

    for (const auto& remote_layer : remote->layers) {
        if (!remote_layer) continue;
        std::int64_t oid = remote_layer->object_id;
        const std::int64_t copy_oid = oid;  // the id the job's outcome names it by
        // An id unknown here means a layer the job made, which is added whole. A known id means an
        // update, in which the live layer takes over only selected fields.
        auto live_it = local_by_id.find(oid);
        if (live_it == local_by_id.end()) {
            // A new id with a known uid is the same layer under another number; adding it would
            // put the layer in the session twice.
            auto clash = local_by_uid.find(remote_layer->artifact_uid);
            if (clash != local_by_uid.end()) {
                logger().warning("Ignoring remote layer %s: artifact_uid already belongs to live layer %s",
                                 std::to_string(oid), std::to_string(clash->second->object_id));
                result.refused.push_back(
                    {oid, "artifact_uid already belongs to live layer " + std::to_string(clash->second->object_id)});
                continue;
            }
            // Members whose ids the live session gave to another layer's instances. Each
            // must bring its own record from the copy, or the layer cannot keep its
            // keyframes and is refused whole.
            std::vector<std::int64_t> clashing;
            for (std::int64_t member : remote_layer->member_obj_ids)
                if (taken_live(member)) clashing.push_back(member);
            const bool layer_clash = taken_live(oid);
            std::optional<std::int64_t> missing;
            for (std::int64_t member : clashing) {
                const ObjectPtr* record = remote->objects.get(member);
                // If several records are missing, the last one found is the one reported.
                if (!record || !*record) missing = member;
            }
            // This check comes before any renumbering, so a refused layer leaves the copy's ids as
            // they were.
            if (missing) {
                logger().warning("Ignoring remote layer %s: its instance %s is taken by a live layer and the copy "
                                 "holds no record of it",
                                 std::to_string(oid), std::to_string(*missing));
                result.refused.push_back({oid, "instance " + std::to_string(*missing) +
                                                   " is taken by a live layer and the copy holds no record of it"});
                continue;
            }
            std::optional<std::int64_t> old_oid;
            if (layer_clash) {
                const std::int64_t moved = take_fresh_id();
                logger().warning("Remote layer %s takes the id %s: the live session gave %s to another layer's "
                                 "instance",
                                 std::to_string(oid), std::to_string(moved), std::to_string(oid));
                // The contents of a moved folder must follow it, whether their own turn is past or
                // still to come: with folder 8 moved to 21, each remote layer in group 8 goes to
                // group 21. Those already added are the same objects in both lists, so they change
                // here too.
                for (const auto& other : remote->layers)
                    if (other && other->group_id == oid) other->group_id = moved;
                layer_moves[oid] = moved;
                result.renumbered_layers.emplace_back(oid, moved);
                // From here on the layer goes by its new id, both in the sets and in the result;
                // old_oid remembers the former one for the primary below.
                remote_layer->object_id = moved;
                old_oid = oid;
                oid = moved;
            }
            for (std::int64_t& member : remote_layer->member_obj_ids) {
                // Only clashing members move. If layer 8 has members 8 and 9 and both are taken,
                // the layer and its primary become 21 and the other becomes 22, provided those are
                // the next free ids.
                if (std::find(clashing.begin(), clashing.end(), member) == clashing.end()) continue;
                // The primary sits under the layer's own id, and moves with the layer.
                const std::int64_t moved = (old_oid && member == *old_oid) ? oid : take_fresh_id();
                // The record is held here before its entry is erased, since the table may be its
                // only owner.
                ObjectPtr record = *remote->objects.get(member);
                remote->objects.erase(member);
                record->sam3_obj_id = moved;
                record->parent_layer_id = oid;
                remote->objects.set(moved, record);
                instance_moves[copy_oid][member] = moved;
                result.renumbered_instances.emplace_back(member, moved);
                // Writes through the reference into the layer's member list, so the list and the
                // object table agree again.
                member = moved;
            }
            const auto masks = remote_layer->masks_dir();
            // An added layer whose masks folder is refused joins without one.
            if (masks && bindable(oid, "masks", masks->string())) remote_layer->set_masks_dir(masks);
            else remote_layer->set_masks_dir(std::nullopt);
            if (remote_layer->alpha_dir && !remote_layer->alpha_dir->empty() &&
                !bindable(oid, "alpha", *remote_layer->alpha_dir))
                remote_layer->alpha_dir.reset();
            // The name is checked against the live session before the layer joins it, because a
            // live layer or folder may have taken that name meanwhile.
            remote_layer->name = resolve_name(remote_layer->name);
            layers.push_back(remote_layer);
            // Both lookups are kept up to date, so that a later remote layer with the same uid is
            // refused as well.
            local_by_id[oid] = remote_layer;
            local_by_uid[remote_layer->artifact_uid] = remote_layer;
            result.added.push_back(oid);
            accepted_layer_ids.insert(oid);
            continue;
        }

        const LayerPtr live = live_it->second;
        // The same id with another uid means that the number now belongs to a different layer, and
        // the job's result must not land on it.
        if (live->artifact_uid != remote_layer->artifact_uid) {
            logger().warning("Ignoring stale remote result for layer %s: live uid %s, remote uid %s", std::to_string(oid),
                             live->artifact_uid, remote_layer->artifact_uid);
            result.refused.push_back({oid, "stale result: live uid " + live->artifact_uid + ", remote uid " +
                                               remote_layer->artifact_uid});
            continue;
        }
        accepted_layer_ids.insert(oid);
        // Only these three fields decide whether the layer is reported as changed; new members or
        // crop boxes alone do not list it.
        const auto before = std::make_tuple(live->alpha_dir, live->masks_dir_str, live->source);
        // An alpha folder on a layer that exists here is only logged, and the live one stands. An
        // added layer, by contrast, may keep an alpha folder that lies inside the clip root.
        if (remote_layer->alpha_dir && !remote_layer->alpha_dir->empty()) {
            const Json source = remote_layer->source ? Json(*remote_layer->source) : Json(nullptr);
            logger().warning("Farm result for layer %s carries an alpha dir on a %s layer; not binding it", std::to_string(oid),
                             values::repr(source));
        }
        // If the folder is missing or refused, the live layer keeps the masks folder it has.
        if (remote_layer->masks_dir_str && !remote_layer->masks_dir_str->empty() &&
            bindable(oid, "masks", *remote_layer->masks_dir_str)) {
            live->masks_dir_str = remote_layer->masks_dir_str;
            live->set_masks_dir(remote_layer->masks_dir());
        }
        // The default source brings no news, so it does not overwrite what the live layer records.
        if (remote_layer->source != std::optional<std::string>(std::string(layer_sources::DEFAULT_SOURCE)))
            live->source = remote_layer->source;
        if (!remote_layer->merged_source_ids.empty()) live->merged_source_ids = remote_layer->merged_source_ids;
        // An instance the job made for this layer under an id that the live session has
        // given to another instance since (a layer added meanwhile takes the same next id)
        // moves to a fresh id, or the layer would take over the other instance.
        for (std::int64_t& member : remote_layer->member_obj_ids) {
            const ObjectPtr* mine = remote->objects.get(member);
            const ObjectPtr* theirs = objects.get(member);
            if (!mine || !*mine || !theirs || !*theirs) continue;
            // A clash needs the same id under this layer in the copy and under another parent
            // here. If both records name this layer, it is the same slot and the id stays. If the
            // job made 10 for layer 3 while the live session made 10 for layer 6, the job's
            // instance moves.
            if ((*mine)->parent_layer_id != oid || (*theirs)->parent_layer_id == oid) continue;
            const std::int64_t moved = take_fresh_id();
            logger().warning("Remote instance %s of layer %s takes the id %s: the live session gave %s to another "
                             "instance",
                             std::to_string(member), std::to_string(oid), std::to_string(moved),
                             std::to_string(member));
            // Copied out before the erase, because mine points into the table that is about to
            // change.
            ObjectPtr record = *mine;
            remote->objects.erase(member);
            record->sam3_obj_id = moved;
            remote->objects.set(moved, record);
            instance_moves[copy_oid][member] = moved;
            result.renumbered_instances.emplace_back(member, moved);
            member = moved;
        }
        // An empty list from the job leaves the live members alone.
        if (!remote_layer->member_obj_ids.empty()) {
            // Instances the live session made for this layer after the copy was sent are
            // unknown to the job: they stay members after the job's own list.
            std::vector<std::int64_t> members = remote_layer->member_obj_ids;
            // With live members 3, 5 and 12 and the job's list 3 and 10, the result is 3, 10 and
            // 12. Member 12 was made here and is unknown to the job. Member 5 is still in the
            // copy's table under this layer but no longer in its list, so it goes.
            for (std::int64_t id : live->member_obj_ids) {
                if (std::find(members.begin(), members.end(), id) != members.end()) continue;
                const ObjectPtr* known = remote->objects.get(id);
                if (known && *known && (*known)->parent_layer_id == oid) continue;  // the job dropped it
                const ObjectPtr* meta = objects.get(id);
                if (meta && *meta && (*meta)->parent_layer_id == oid) members.push_back(id);
            }
            live->member_obj_ids = std::move(members);
        }
        // Empty crop boxes are read as nothing to hand over, so boxes set in the live session
        // survive.
        if (!remote_layer->crop_boxes.empty()) update_layer_crop_boxes(oid, remote_layer->crop_boxes);
        if (std::make_tuple(live->alpha_dir, live->masks_dir_str, live->source) != before) result.changed.push_back(oid);
    }

    // Collected after the member lists were rewritten, so these are the new ids, the same ones the
    // copy's object table now uses.
    std::set<std::int64_t> accepted_object_ids;
    for (const auto& remote_layer : remote->layers)
        if (remote_layer && accepted_layer_ids.count(remote_layer->object_id))
            accepted_object_ids.insert(remote_layer->member_obj_ids.begin(), remote_layer->member_obj_ids.end());
    for (auto& [id, meta] : remote->objects) {
        // An instance that exists here is never overwritten: its live keyframes stand, and only
        // new ones come over from the job.
        if (!accepted_object_ids.count(id) || objects.contains(id)) continue;
        objects.set(id, meta);
    }

    // If the job had layers and every one was refused, its track record is dropped as well. A copy
    // without layers still hands over its record.
    if (options.track_runtime && (!accepted_layer_ids.empty() || remote->layers.empty())) {
        Json outcome = *options.track_runtime;
        if (!outcome.is_object()) throw TypeError("track hand-off record must be a map");
        // Must run before the filters below, which compare with accepted ids in their new
        // numbering; a moved layer's entries would otherwise be thrown out.
        renumber_outcome(outcome, layer_moves, instance_moves);
        Json checkpoints = Json::array();
        if (outcome.contains("resume_checkpoints") && outcome.at("resume_checkpoints").is_array()) {
            for (const Json& record : outcome.at("resume_checkpoints")) {
                if (!record.is_object()) continue;
                const std::int64_t layer_id = record.contains("layer_id") ? values::to_int(record.at("layer_id")) : -1;
                // A checkpoint goes with its layer: if the layer was refused, resuming from it
                // would have no matching state here.
                if (!accepted_layer_ids.count(layer_id)) continue;
                if (record.contains("obj_id") && !record.at("obj_id").is_null()) {
                    const std::int64_t obj_id = values::to_int(record.at("obj_id"));
                    const ObjectPtr* live_meta = objects.get(obj_id);
                    const ObjectPtr* remote_meta = remote->objects.get(obj_id);
                    if (!live_meta || !remote_meta || !*live_meta || !*remote_meta) continue;
                    // Equal ids can still name different instances, so the uids decide. This
                    // relies on the instance pass above: an instance just taken over is the same
                    // record in both tables and passes.
                    if ((*live_meta)->instance_uid != (*remote_meta)->instance_uid) continue;
                }
                checkpoints.push_back(record);
            }
        }
        outcome["resume_checkpoints"] = std::move(checkpoints);
        for (const char* key : {"track_lost_frames", "track_layer_bboxes"}) {
            Json narrowed = Json::object();
            if (outcome.contains(key) && outcome.at(key).is_object())
                for (auto it = outcome.at(key).begin(); it != outcome.at(key).end(); ++it)
                    if (accepted_layer_ids.count(values::int_of_text(it.key()))) narrowed[it.key()] = it.value();
            // An absent or malformed entry becomes an empty map, which the decoder accepts.
            outcome[key] = std::move(narrowed);
        }
        Json cleared = Json::array();
        if (outcome.contains("track_checkpoints_cleared") && outcome.at("track_checkpoints_cleared").is_array()) {
            for (const Json& entry : outcome.at("track_checkpoints_cleared")) {
                // An entry keeps its other fields and stays in the list even when none of its
                // layers remains. With layers 3 and 9 accepted, the ids 3, 8, 9 shrink to 3, 9.
                Json copy = entry.is_object() ? entry : Json::object();
                Json ids = Json::array();
                if (entry.is_object() && entry.contains("layer_ids") && entry.at("layer_ids").is_array())
                    for (const Json& id : entry.at("layer_ids")) {
                        const std::int64_t layer_id = values::to_int(id);
                        if (accepted_layer_ids.count(layer_id)) ids.push_back(layer_id);
                    }
                copy["layer_ids"] = std::move(ids);
                cleared.push_back(std::move(copy));
            }
        }
        outcome["track_checkpoints_cleared"] = std::move(cleared);
        // Replaces the live track state with the narrowed record; it does not add to it.
        apply_track_runtime_handoff(outcome);
    }

    // When nothing was accepted, no remote id came in, and the counters stay where they are.
    if (!accepted_layer_ids.empty()) {
        next_object_id = std::max(next_object_id, remote->next_object_id);
        next_sam3_obj_id = std::max(next_sam3_obj_id, remote->next_sam3_obj_id);
        // Past every id now in use as well: fresh ids taken above lie beyond both copies'
        // counters, and one id space means neither counter may hand out a taken id.
        for (const auto& layer : layers) {
            if (!layer) continue;
            next_object_id = std::max(next_object_id, layer->object_id + 1);
            next_sam3_obj_id = std::max(next_sam3_obj_id, layer->object_id + 1);
            for (std::int64_t member : layer->member_obj_ids) {
                next_object_id = std::max(next_object_id, member + 1);
                next_sam3_obj_id = std::max(next_sam3_obj_id, member + 1);
            }
        }
        // Instances that no layer lists hold their ids as well, so the table is walked in addition
        // to the member lists.
        for (const auto& [id, meta] : objects) {
            next_object_id = std::max(next_object_id, id + 1);
            next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
        }
    }
    // The mirrors are rebuilt after the instances have arrived and before any signal goes out, so
    // listeners read the merged keyframes.
    sync_objects_to_layers();
    for (std::int64_t id : result.added) emit_quietly(notifier->layer_added, id);
    for (std::int64_t id : result.changed) emit_quietly(notifier->layer_changed, id);
    return result;
}

// ---- a job's session back into its project file ----

namespace {

// The records of a session's list or map member, by their integer id; none when the member
// is not of that kind.
std::map<std::int64_t, const Json*> layer_records(const Json& session) {
    // The map points into the session given, which must outlive it and must not be changed
    // meanwhile. If an id occurs twice, the first record counts.
    std::map<std::int64_t, const Json*> out;
    const auto it = session.find("layers");
    if (it == session.end() || !it->is_array()) return out;
    for (const Json& record : *it)
        if (record.is_object() && record.contains("object_id"))
            if (const auto id = values::try_int(record.at("object_id"))) out.emplace(*id, &record);
    return out;
}

// The ids are the map's text keys here, and keys that are not integers are left out. The pointers
// carry the same condition as in layer_records.
std::map<std::int64_t, const Json*> object_records(const Json& session) {
    std::map<std::int64_t, const Json*> out;
    const auto it = session.find("objects");
    if (it == session.end() || !it->is_object()) return out;
    for (auto o = it->begin(); o != it->end(); ++o)
        if (const auto id = values::try_int_of_text(o.key())) out.emplace(*id, &o.value());
    return out;
}

// An id without an earlier record is not the same, so whatever was stored after the job started
// counts as touched.
bool same_record(const std::map<std::int64_t, const Json*>& records, std::int64_t id, const Json& record) {
    const auto it = records.find(id);
    return it != records.end() && *it->second == record;
}

}  // namespace

// A document that is not a map, a missing entry and a stored null all read as null, and
// put_job_session treats them alike as nothing stored.
Json Promptbench::stored_record(const Json& project_doc) {
    if (!project_doc.is_object()) return nullptr;
    const auto it = project_doc.find(PROJECT_KEY);
    return it == project_doc.end() ? Json(nullptr) : *it;
}

void Promptbench::put_job_session(Json& project_doc, const Json& started_from, Promptbench& job,
                                  const std::optional<fs::path>& clip_root) {
    if (!project_doc.is_object()) project_doc = Json::object();
    // A copy, because the lookups below point into it and the document's own entry is replaced at
    // the end.
    const Json stored = stored_record(project_doc);
    // If nothing is stored, or nothing has changed since the job started, the job's session is the
    // whole answer and no merge is needed.
    if (stored.is_null() || stored == started_from) {
        project_doc[PROJECT_KEY] = job.to_dict();
        return;
    }
    // A record the job did not start from and this session cannot read is left alone.
    if (!stored.is_object() || !started_from.is_object()) return;

    // What nobody touched while the job ran is the job's to decide, whole: its prompt masks
    // on keyframes and the instances it made or retired. What changed meanwhile stays as it
    // is now and takes only the job's outputs through the merge below.
    const Json job_record = job.to_dict();
    // Base is what the job started from, and job is what it ended with. The job's record was
    // written out before the steps below remove, renumber and share parts of the job itself, so
    // these lookups keep showing its finished state.
    const auto base_layers = layer_records(started_from);
    const auto job_layers = layer_records(job_record);
    const auto base_objects = object_records(started_from);
    const auto job_objects = object_records(job_record);
    // Edited as a separate copy, so that stored still shows what was there when the question is
    // what was removed.
    Json now = stored;
    if (now.contains("layers") && now.at("layers").is_array()) {
        for (Json& record : now.at("layers")) {
            if (!record.is_object() || !record.contains("object_id")) continue;
            const auto id = values::try_int(record.at("object_id"));
            if (!id || !same_record(base_layers, *id, record)) continue;
            // An untouched layer that the job no longer has stays as it is; only instances are
            // taken away for being absent from the job.
            if (const auto it = job_layers.find(*id); it != job_layers.end()) record = *it->second;
        }
    }
    if (now.contains("objects") && now.at("objects").is_object()) {
        Json objects = Json::object();
        for (auto it = now.at("objects").begin(); it != now.at("objects").end(); ++it) {
            const auto id = values::try_int_of_text(it.key());
            // If instances 4 and 5 existed at the start, 5 was edited since and the job retired
            // both, then 4 is dropped and 5 stays. A key that is not a number is kept too.
            if (!id || !same_record(base_objects, *id, it.value())) {
                objects[it.key()] = it.value();
                continue;
            }
            // Untouched here and gone from the job's copy: the job retired it.
            if (const auto mine = job_objects.find(*id); mine != job_objects.end()) objects[it.key()] = *mine->second;
        }
        now["objects"] = std::move(objects);
    }

    // What was removed meanwhile stays removed: the job's copy still holds it, and the merge
    // would take it for something the job made.
    const auto now_layers = layer_records(stored);
    const auto now_objects = object_records(stored);
    for (const auto& entry : base_objects)
        if (!now_objects.contains(entry.first)) job.remove_object(entry.first);
    // Only layers known at the start and gone now are taken out. A layer the job made is not in
    // the base, so it stays and is added by the merge.
    std::erase_if(job.layers, [&](const LayerPtr& layer) {
        return layer && base_layers.contains(layer->object_id) && !now_layers.contains(layer->object_id);
    });

    Promptbench live = from_dict(now);
    // Taken before the merge renumbers the job's layers and instances, because the merge expects
    // the record in the job's own numbering and rewrites it itself.
    const Json handoff = job.track_runtime_handoff();
    live.merge_remote_result(&job, {.track_runtime = handoff, .clip_root = clip_root});
    // The job's masks and manifests carry its run id; it stays the session's unless a run
    // id was stored meanwhile.
    if (stored.value("run_id", Json()) == started_from.value("run_id", Json())) live.run_id = job.run_id;
    // Only the session's entry is replaced; the rest of the project document stays as it was.
    project_doc[PROJECT_KEY] = live.to_dict();
}

}  // namespace tsy::promptbench
