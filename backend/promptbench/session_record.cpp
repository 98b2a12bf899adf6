// The session record under the project file's key "promptbench": construction, the JSON
// round trip, equality and the explicit deep copy.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

namespace {

// Layer artifact uids must be unique within a session: engine outputs are stamped with
// them. The first holder in session order keeps a shared uid; later holders get fresh ones.
void make_layer_uids_unique(LayerList& layers) {
    std::set<std::string> seen;
    for (const auto& layer : layers) {
        if (!layer) continue;
        std::string uid = layer_artifacts::normalize_layer_uid(Json(layer->artifact_uid));
        while (seen.count(uid)) {
            logger().warning("Duplicate layer artifact_uid on object %s; rotating it", std::to_string(layer->object_id));
            uid = layer_artifacts::new_layer_uid();
        }
        layer->artifact_uid = uid;
        seen.insert(uid);
    }
}

Json optional_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// What a reader's error says of the member it met: a key error's text is only the key.
std::string what_of(const Error& e) {
    if (dynamic_cast<const KeyError*>(&e)) return fmt::format("the member {} is missing", e.what());
    return e.what();
}

// The record's version as a whole number; a hand edit's text is refused naming the member.
std::int64_t read_version(const Json& d) {
    if (!d.contains("version")) return SESSION_FORMAT_VERSION;
    const Json& v = d.at("version");
    const std::optional<std::int64_t> n = v.is_boolean() ? std::nullopt : values::try_int(v);
    if (!n) throw ValueError(fmt::format("session record: \"version\" must be a whole number, not {}", values::repr(v)));
    return *n;
}

// Two layers of one id would be written back as two and each job would find only the
// first; refused naming the id, since only the person who edited the record knows which
// one is meant.
void refuse_shared_layer_ids(const LayerList& layers) {
    std::map<std::int64_t, std::size_t> first_at;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto [it, fresh] = first_at.emplace(layers[i]->object_id, i);
        if (!fresh)
            throw ValueError(fmt::format("session record: layers {} and {} of \"layers\" both have the object_id {}; "
                                         "give each layer an id of its own",
                                         it->second + 1, i + 1, layers[i]->object_id));
    }
}

// An instance is one layer's own: a layer entry copied by hand that kept its source's
// member list would make the track write the two layers' masks from one instance and the
// session back without its prompt. Refused naming both layers and the instance, as only
// the person who edited the record knows which layer keeps it.
void refuse_shared_instances(const LayerList& layers) {
    std::map<std::int64_t, const Layer*> owner;
    for (const auto& layer : layers) {
        for (const std::int64_t id : layer->member_obj_ids) {
            const auto [it, fresh] = owner.emplace(id, layer.get());
            if (fresh || it->second == layer.get()) continue;
            throw ValueError(fmt::format(
                "session record: layers {} ({}) and {} ({}) both list instance {} in \"member_obj_ids\"; an "
                "instance belongs to one layer: take {} out of one of the lists",
                it->second->object_id, values::repr(Json(it->second->name)), layer->object_id,
                values::repr(Json(layer->name)), id, id));
        }
    }
}

// An instance whose layer is gone is an orphan and goes; but one that a layer still lists
// as its member says that layer was renumbered by hand, and dropping it would lose the
// layer's box and pins without a word.
void refuse_renumbered_layers(const LayerList& layers, const ObjectMap& objects) {
    std::set<std::int64_t> layer_ids;
    for (const auto& layer : layers) layer_ids.insert(layer->object_id);
    for (const auto& [id, meta] : objects) {
        if (!meta || !meta->parent_layer_id || layer_ids.count(*meta->parent_layer_id)) continue;
        for (const auto& layer : layers) {
            const auto& members = layer->member_obj_ids;
            if (std::find(members.begin(), members.end(), id) == members.end()) continue;
            throw ValueError(fmt::format("session record: layer {} lists instance {} as its own, but instance {} "
                                         "belongs to layer {}, which the record does not hold (was layer {} "
                                         "renumbered to {}?); put the layer's object_id back to {}",
                                         layer->object_id, id, id, *meta->parent_layer_id, *meta->parent_layer_id,
                                         layer->object_id, *meta->parent_layer_id));
        }
    }
}

}  // namespace

Promptbench::Promptbench(PromptbenchFields fields)
    : layers(std::move(fields.layers)),
      current_frame(fields.current_frame),
      active_layer_id(fields.active_layer_id),
      in_point(fields.in_point),
      out_point(fields.out_point),
      next_object_id(fields.next_object_id),
      next_sam3_obj_id(fields.next_sam3_obj_id),
      run_id(normalize_run_id(Json(fields.run_id))),
      objects(std::move(fields.objects)) {
    make_layer_uids_unique(layers);
}

const std::vector<std::string_view>& Promptbench::field_names() {
    static const std::vector<std::string_view> names = {
        "layers", "current_frame", "active_layer_id", "in_point", "out_point", "next_object_id",
        "next_sam3_obj_id", "run_id", "objects", "confidence_map", "notifier", "selected_layer_ids",
        "selection_anchor", "_resume_checkpoints", "_partial_track_stop", "_partial_track_masks_saved",
        "_vram_rollovers", "_track_lost_frames", "_newborn_objects", "_track_record_keys",
        "_track_unapplied_corrections", "_track_layer_bboxes", "_track_checkpoints_cleared"};
    return names;
}

Json Promptbench::owned_dict() const {
    Json layer_records = Json::array();
    for (const auto& layer : layers)
        if (layer) layer_records.push_back(layer->to_dict());
    // The ids are the map's keys, so no two are the same: each is appended without the
    // search for an equal key that a lookup by name makes through every member before it.
    Json object_records = object_with_room(objects.size());
    auto& object_members = object_records.get_ref<Json::object_t&>();
    for (const auto& [id, meta] : objects)
        if (meta) object_members.emplace_back(std::to_string(id), meta->to_dict());
    Json out = object_with_room(10);
    out["version"] = SESSION_FORMAT_VERSION;
    out["layers"] = std::move(layer_records);
    out["objects"] = std::move(object_records);
    out["current_frame"] = current_frame;
    out["active_layer_id"] = optional_int(active_layer_id);
    out["in_point"] = optional_int(in_point);
    out["out_point"] = optional_int(out_point);
    out["next_object_id"] = next_object_id;
    out["next_sam3_obj_id"] = next_sam3_obj_id;
    out["run_id"] = run_id;
    return out;
}

Json Promptbench::to_dict() const { return serialized_fields(*this); }

std::optional<Promptbench> Promptbench::stored_in(const Json& project_doc) {
    if (!project_doc.is_object()) return std::nullopt;
    auto stored = project_doc.find(PROJECT_KEY);
    if (stored == project_doc.end() || stored->is_null()) return std::nullopt;
    return from_dict(*stored);
}

std::optional<Promptbench> Promptbench::stored_in(const Json& project_doc, const std::filesystem::path& file) {
    try {
        return stored_in(project_doc);
    } catch (const Error& e) {
        throw ValueError(fmt::format("{}: {}", file.string(), what_of(e)));
    }
}

Promptbench Promptbench::from_dict(const Json& d) {
    if (!d.is_object())
        throw TypeError(fmt::format("session record must be a JSON object, not {}", values::repr(d)));
    const std::int64_t version = read_version(d);
    if (version < MIN_SUPPORTED_SESSION_VERSION)
        throw ValueError(fmt::format("Session format v{} is no longer supported. Re-create the project under v{}.",
                                     version, SESSION_FORMAT_VERSION));

    LayerList layers;
    if (d.contains("layers") && values::truthy(d.at("layers"))) {
        const Json& raw = d.at("layers");
        if (!raw.is_array())
            throw TypeError(fmt::format("session record: \"layers\" must be a list, not {}", values::repr(raw)));
        for (std::size_t i = 0; i < raw.size(); ++i) {
            try {
                layers.push_back(std::make_shared<Layer>(Layer::from_dict(raw[i])));
            } catch (const Error& e) {
                throw ValueError(fmt::format("session record: layer {} of \"layers\": {}", i + 1, what_of(e)));
            }
        }
        refuse_shared_layer_ids(layers);
        refuse_shared_instances(layers);
    }

    ObjectMap objects;
    if (d.contains("objects") && values::truthy(d.at("objects"))) {
        const Json& raw = d.at("objects");
        if (!raw.is_object())
            throw TypeError(fmt::format("session record: \"objects\" must be a map, not {}", values::repr(raw)));
        for (auto it = raw.begin(); it != raw.end(); ++it) {
            const std::optional<std::int64_t> id = values::try_int_of_text(it.key());
            if (!id)
                throw ValueError(fmt::format("session record: \"objects\" key {} is not an instance number",
                                             values::repr(Json(it.key()))));
            try {
                objects.set(*id, std::make_shared<ObjectMeta>(ObjectMeta::from_dict(it.value())));
            } catch (const Error& e) {
                throw ValueError(fmt::format("session record: instance {} of \"objects\": {}", it.key(), what_of(e)));
            }
        }
    }
    refuse_renumbered_layers(layers, objects);

    // Orphans: instances whose layer is gone. Without layers no instance has a home.
    if (layers.empty()) {
        objects.clear();
    } else if (!objects.empty()) {
        std::set<std::int64_t> layer_ids;
        for (const auto& layer : layers) layer_ids.insert(layer->object_id);
        ObjectMap kept;
        for (auto& [id, meta] : objects) {
            if (meta->parent_layer_id && !layer_ids.count(*meta->parent_layer_id)) continue;
            kept.set(id, std::move(meta));
        }
        objects = std::move(kept);
    }

    // Counters only grow, past every id in use. The instance counter is raised past layer
    // ids and member ids as well: otherwise a record whose instances are missing (a layer
    // listing member 1 without a stored instance 1) would hand out an id that a layer
    // already names as its primary, and the new instance would take that layer over.
    auto counter = [&](const char* key) -> std::int64_t {
        if (!d.contains(key)) return 1;
        try {
            return values::to_int(d.at(key));
        } catch (const Error& e) {
            throw ValueError(fmt::format("session record: \"{}\" must be a whole number: {}", key, e.what()));
        }
    };
    std::int64_t next_object_id = counter("next_object_id");
    std::int64_t next_sam3_obj_id = counter("next_sam3_obj_id");
    for (const auto& layer : layers) {
        next_object_id = std::max(next_object_id, layer->object_id + 1);
        next_sam3_obj_id = std::max(next_sam3_obj_id, layer->object_id + 1);
        for (std::int64_t member : layer->member_obj_ids) next_sam3_obj_id = std::max(next_sam3_obj_id, member + 1);
    }
    for (const auto& [id, meta] : objects) {
        (void)meta;
        next_sam3_obj_id = std::max(next_sam3_obj_id, id + 1);
        next_object_id = std::max(next_object_id, id + 1);
    }

    // The stored scalars this session carries but does not interpret are read leniently,
    // so a hand-edited value never stops a project from opening.
    Promptbench session(PromptbenchFields{
        .layers = std::move(layers),
        .current_frame = json_fields::optional_int(d, "current_frame", /*lenient=*/true).value_or(0),
        .active_layer_id = json_fields::optional_int(d, "active_layer_id", /*lenient=*/true),
        .in_point = json_fields::optional_int(d, "in_point", /*lenient=*/true),
        .out_point = json_fields::optional_int(d, "out_point", /*lenient=*/true),
        .next_object_id = next_object_id,
        .next_sam3_obj_id = next_sam3_obj_id,
        .run_id = normalize_run_id(d.contains("run_id") ? d.at("run_id") : Json(nullptr)),
        .objects = std::move(objects),
    });
    session.sync_objects_to_layers();
    // These keys are kept as stored: a value that is no integer (a text, a fraction)
    // reads as what it converts to and is written back as it was.
    for (const char* key : {"current_frame", "active_layer_id", "in_point", "out_point"}) {
        auto it = d.find(key);
        if (it == d.end() || it->is_null() || it->is_number_integer()) continue;
        const Json typed = session.owned_dict()[key];
        detail::remember_as_read(session.carried, key, typed, *it);
    }
    // The session's own map writes the declared fields and "version" (at this format's
    // version), nothing else; that is all the reading rule asks of it, so the whole map
    // is not built here.
    detail::keep_unknown(session.carried, Json{{"version", SESSION_FORMAT_VERSION}}, field_names(), d);
    return session;
}

std::string Promptbench::begin_new_run() {
    run_id = new_run_id();
    return run_id;
}

bool Promptbench::operator==(const Promptbench& o) const {
    if (layers.size() != o.layers.size()) return false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layers[i] == o.layers[i]) continue;
        if (!layers[i] || !o.layers[i] || !(*layers[i] == *o.layers[i])) return false;
    }
    const bool same_objects = objects.equals(o.objects, [](const ObjectPtr& a, const ObjectPtr& b) {
        if (a == b) return true;
        return a && b && *a == *b;
    });
    return same_objects && current_frame == o.current_frame && active_layer_id == o.active_layer_id &&
           in_point == o.in_point && out_point == o.out_point && next_object_id == o.next_object_id &&
           next_sam3_obj_id == o.next_sam3_obj_id && run_id == o.run_id;
}

Promptbench Promptbench::clone() const {
    // Copied instances first, remembering which copy each keyframe record became, so that
    // a copied layer's mirror holds its copied primary's records as the original does.
    std::map<const Keyframe*, KeyframePtr> copied_keys;
    ObjectMap object_copies;
    for (const auto& [id, meta] : objects) {
        if (!meta) continue;
        auto copy = std::make_shared<ObjectMeta>(meta->clone());
        copy->tracked = meta->tracked;
        auto original_it = meta->keyframes.begin();
        auto copy_it = copy->keyframes.begin();
        for (; original_it != meta->keyframes.end() && copy_it != copy->keyframes.end(); ++original_it, ++copy_it)
            if (original_it->second) copied_keys[original_it->second.get()] = copy_it->second;
        object_copies.set(id, std::move(copy));
    }
    LayerList layer_copies;
    for (const auto& layer : layers) {
        if (!layer) continue;
        auto copy = std::make_shared<Layer>(layer->clone());
        for (auto& [frame, kf] : copy->keyframes) {
            const KeyframePtr& original = *layer->keyframes.get(frame);
            auto shared = original ? copied_keys.find(original.get()) : copied_keys.end();
            if (shared != copied_keys.end()) kf = shared->second;
        }
        layer_copies.push_back(std::move(copy));
    }

    Promptbench out(PromptbenchFields{
        .layers = std::move(layer_copies),
        .current_frame = current_frame,
        .active_layer_id = active_layer_id,
        .in_point = in_point,
        .out_point = out_point,
        .next_object_id = next_object_id,
        .next_sam3_obj_id = next_sam3_obj_id,
        .run_id = run_id,
        .objects = std::move(object_copies),
    });
    out.confidence_map = confidence_map;
    out.selected_layer_ids = selected_layer_ids;
    out.selection_anchor = selection_anchor;
    out._resume_checkpoints = _resume_checkpoints;
    out._partial_track_stop = _partial_track_stop;
    out._partial_track_masks_saved = _partial_track_masks_saved;
    out._vram_rollovers = _vram_rollovers;
    out._track_lost_frames = _track_lost_frames;
    out._newborn_objects = _newborn_objects;
    out._track_record_keys = _track_record_keys;
    out._track_unapplied_corrections = _track_unapplied_corrections;
    out._track_layer_bboxes = _track_layer_bboxes;
    out._track_checkpoints_cleared = _track_checkpoints_cleared;
    out.carried = carried;
    return out;
}

SessionView Promptbench::view() const {
    return SessionView{.layers = &layers, .effective_visible = [this](const Layer& l) { return effective_visible(l); }};
}

}  // namespace tsy::promptbench
