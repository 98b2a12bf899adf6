// The layer's JSON form inside the session record: eight keys always written, the rest
// only when they differ from what the reader assumes for a missing key.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/matte_review_recover.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/layer.h"

namespace tsy::promptbench {
namespace {

using values::truthy;

using json_fields::required;
using json_fields::find;

std::string text_of(const Json& v) { return values::str(v); }

// A key read as stored into an optional text: null stays none, a string stays itself,
// another value becomes its printed text.
std::optional<std::string> stored_text(const Json* v) {
    if (!v || v->is_null()) return std::nullopt;
    return text_of(*v);
}

std::optional<std::int64_t> frame_of_key(const std::string& key) { return values::try_int_of_text(key); }

// A box that can never make a project unreadable or unwritable: four finite numbers,
// else the full frame. A value that is not a number at all still fails the read.
Box read_constraint_bbox(const Json* v) {
    if (!v || v->is_null()) return FULL_FRAME_BOX;
    if (!v->is_array()) {
        throw TypeError(fmt::format("layer constraint_bbox must be a list, not {}", values::repr(*v)));
    }
    std::vector<double> numbers;
    // All items are converted before they are counted. A list of three numbers gives the full
    // frame, but an item that cannot be converted raises even when the length is wrong too.
    for (const auto& item : *v) numbers.push_back(values::to_float(item));
    if (numbers.size() != 4) return FULL_FRAME_BOX;
    for (double n : numbers)
        if (!std::isfinite(n)) return FULL_FRAME_BOX;
    return Box{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// Reads rows of frame, x1, y1, x2, y2: [12, 0.1, 0.2, 0.8, 0.9] becomes the box (0.1, 0.2, 0.8,
// 0.9) under frame 12. A bad row is skipped and the others are kept. When two rows name one frame,
// the later replaces the earlier.
std::map<std::int64_t, Box> read_crop_boxes(const Json* v) {
    std::map<std::int64_t, Box> out;
    if (!v || !truthy(*v)) return out;
    // Reached only by values that count as true, so a stored true or 5 raises, while false and 0
    // have already returned as no boxes.
    if (v->is_boolean() || v->is_number()) {
        throw TypeError(fmt::format("layer crop_boxes must be a list, not {}", values::repr(*v)));
    }
    if (!v->is_array()) return out;  // text or a map: no readable entries
    for (const auto& entry : *v) {
        if (!entry.is_array() || entry.size() != 5) continue;
        Box box{};
        bool ok = true;
        for (std::size_t i = 0; i < 4 && ok; ++i) {
            // Offset by one because the row's first item is the frame. The loop stops at the first
            // bad coordinate, and the half-filled box is then discarded.
            auto n = values::try_float(entry[i + 1]);
            // A stored NaN or infinity is dropped here, so it can never travel on into a
            // crop plan or a written project.
            if (!n || !std::isfinite(*n)) ok = false;
            else box[i] = *n;
        }
        if (!ok) continue;
        auto frame = values::try_int(entry[0]);
        if (!frame) continue;
        out[*frame] = box;
    }
    return out;
}

// The layer's opacity as stored: a number, held to 0..1. What is not a finite number (a
// hand edit's text, null, NaN) gives the default fill opacity.
double read_overlay_alpha(const Json* v) {
    // Booleans are turned away before the conversion, so a stored true is never taken for an
    // opacity.
    if (!v || v->is_boolean()) return OVERLAY_FILL_ALPHA;
    const std::optional<double> n = values::try_float(*v);
    if (!n || !std::isfinite(*n)) return OVERLAY_FILL_ALPHA;
    // A finite number out of range is pulled to the nearest end instead of replaced by the
    // default: 1.7 gives 1.0 and -0.2 gives 0.0.
    return std::clamp(*n, 0.0, 1.0);
}

// Strict, unlike the crop boxes: one item that does not convert fails the whole read, so no id is
// dropped silently. `key` serves only to name the list in the error.
std::vector<std::int64_t> read_int_list(const Json& v, const char* key) {
    if (!v.is_array()) {
        throw TypeError(fmt::format("layer {} must be a list, not {}", key, values::repr(v)));
    }
    std::vector<std::int64_t> out;
    for (const auto& item : v) out.push_back(values::to_int(item));
    return out;
}

Json box_json(const Box& b) { return Json::array({b[0], b[1], b[2], b[3]}); }

}  // namespace

namespace detail {

std::string merge_purpose_from(const Json& d) {
    const Json* v = d.is_object() ? find(d, "merge_purpose") : nullptr;
    // A missing, null or empty purpose means "user". Other text is kept even when it is neither of
    // the two known purposes.
    if (!v || !truthy(*v)) return std::string(MERGE_PURPOSE_USER);
    return text_of(*v);
}

std::map<std::int64_t, std::vector<TrimapMark>> parse_trimap_marks(const Json& raw) {
    std::map<std::int64_t, std::vector<TrimapMark>> out;
    if (!raw.is_object()) return out;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        auto frame = frame_of_key(it.key());
        if (!frame) continue;
        // A value that is no list is read as an empty one, so it yields no marks and does not
        // raise.
        auto marks = trimap_marks::marks_from_dicts(it.value().is_array() ? it.value() : Json::array());
        if (!marks.empty()) out[*frame] = std::move(marks);
        else out.erase(*frame);
    }
    return out;
}

std::map<std::int64_t, std::string> parse_trimap_marks_done(const Json& raw) {
    std::map<std::int64_t, std::string> out;
    if (!raw.is_object()) return out;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        auto frame = frame_of_key(it.key());
        if (!frame) continue;
        const Json& v = it.value();
        // Only non-empty text is kept. Anything else clears the frame, including an entry that an
        // earlier key for the same frame left there.
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) out[*frame] = v.get<std::string>();
        else out.erase(*frame);
    }
    return out;
}

std::optional<double> parse_soft_strength(const Json& raw) {
    if (raw.is_null()) return std::nullopt;
    // The conversion only tests whether the value is readable. The result comes from
    // clamp_strength, which is given the raw value.
    if (!values::try_float(raw)) return std::nullopt;
    return matte_review::recover::clamp_strength(raw);
}

}  // namespace detail

// Names the fields in declaration order, not the JSON keys. `keyframes` and `thumbnail` are
// runtime fields that owned_dict does not write, and masks_dir_str is stored under "masks_dir".
const std::vector<std::string_view>& Layer::field_names() {
    static const std::vector<std::string_view> names = {
        "object_id",        "name",           "color",
        "artifact_uid",     "visible",        "locked",
        "overlay_alpha",    "member_obj_ids", "keyframes",
        "constraint_bbox",  "cleanup_crop_matched", "crop_boxes",
        "effect_rects",     "effect_rect_keyframes", "trimap_marks",
        "trimap_marks_done", "trimap_carry",  "trimap_recovery_token",
        "soft_strength",    "source",         "source_label",
        "alpha_dir",        "masks_dir_str",  "merged_source_ids",
        "merged_source_uids", "merge_managed", "merge_purpose",
        "thumb_anchor_frame", "is_group",     "group_id",
        "expanded",         "thumbnail"};
    return names;
}

// Leaves a key out only where from_dict restores the same meaning for a missing one. A default
// changed on one side must be changed on the other, or records without the key would change when
// read back.
Json Layer::owned_dict() const {
    Json out = object_with_room(field_names().size());
    out["object_id"] = object_id;
    out["name"] = name;
    out["color"] = color ? Json(*color) : Json(nullptr);
    out["artifact_uid"] = artifact_uid;
    out["visible"] = visible;
    out["locked"] = locked;
    out["overlay_alpha"] = overlay_alpha;
    if (!member_obj_ids.empty()) out["member_obj_ids"] = member_obj_ids;
    else if (!is_group && layer_sources::is_sam_source(source)) out["member_obj_ids"] = Json::array({object_id});
    else out["member_obj_ids"] = Json::array();

    if (constraint_bbox != FULL_FRAME_BOX) out["constraint_bbox"] = box_json(constraint_bbox);
    if (cleanup_crop_matched) out["cleanup_crop_matched"] = true;
    if (!crop_boxes.empty()) {
        Json boxes = Json::array();
        // The frame goes first in each row, which is the layout read_crop_boxes expects. The map
        // is sorted, so rows come out in ascending frame order.
        for (const auto& [frame, b] : crop_boxes) boxes.push_back(Json::array({frame, b[0], b[1], b[2], b[3]}));
        out["crop_boxes"] = std::move(boxes);
    }
    if (!effect_rects.empty()) {
        Json rects = Json::array();
        for (const auto& r : effect_rects) rects.push_back(box_json(r));
        out["effect_rects"] = std::move(rects);
    }
    // The key is written only if some track has a pose, but then with all tracks, empty ones
    // included. A track belongs to the rectangle at the same place, so with poses on the second
    // rectangle alone the list still starts with an empty object; skipping it would give those
    // poses to the first.
    bool any_key = false;
    for (const auto& track : effect_rect_keyframes)
        if (!track.empty()) any_key = true;
    if (any_key) {
        Json tracks = Json::array();
        for (const auto& track : effect_rect_keyframes) {
            Json t = object_with_room(track.size());
            for (const auto& [frame, b] : track) append_member(t, frame_key(frame), box_json(b));
            tracks.push_back(std::move(t));
        }
        out["effect_rect_keyframes"] = std::move(tracks);
    }
    {
        // Collected first and written only if something remains, so frames with empty lists leave
        // neither an entry nor an empty "trimap_marks" behind.
        Json marks = Json::object();
        for (const auto& [frame, list] : trimap_marks) {
            if (list.empty()) continue;
            Json rows = Json::array();
            for (const auto& m : list) rows.push_back(m.to_dict());
            append_member(marks, frame_key(frame), std::move(rows));
        }
        if (!marks.empty()) out["trimap_marks"] = std::move(marks);
    }
    {
        Json done = Json::object();
        for (const auto& [frame, sig] : trimap_marks_done)
            if (!sig.empty()) append_member(done, frame_key(frame), sig);
        if (!done.empty()) out["trimap_marks_done"] = std::move(done);
    }
    if (trimap_carry) out["trimap_carry"] = trimap_carry->to_dict();
    if (!trimap_recovery_token.empty()) out["trimap_recovery_token"] = trimap_recovery_token;
    if (soft_strength) out["soft_strength"] = *soft_strength;
    // A source of none is written as an explicit null, because a missing key would be read back as
    // the default source.
    if (source != std::optional<std::string>(std::string(layer_sources::DEFAULT_SOURCE)))
        out["source"] = source ? Json(*source) : Json(nullptr);
    // Empty text is left out for the label and for both folders, so it comes back as none.
    if (source_label && !source_label->empty()) out["source_label"] = *source_label;
    if (alpha_dir && !alpha_dir->empty()) out["alpha_dir"] = *alpha_dir;
    // The folder is also left out when the layer's source does not bind its own mask folder, even
    // if the field is set in memory.
    if (masks_dir_str && !masks_dir_str->empty() && layer_sources::binds_own_mask_dir(source))
        out["masks_dir"] = *masks_dir_str;
    if (!merged_source_ids.empty()) out["merged_source_ids"] = merged_source_ids;
    if (!merged_source_uids.empty()) out["merged_source_uids"] = merged_source_uids;
    // Only the value that differs from the default is written: false here and for `expanded`, true
    // for `is_group`.
    if (!merge_managed) out["merge_managed"] = false;
    if (merge_purpose != MERGE_PURPOSE_USER) out["merge_purpose"] = merge_purpose;
    if (thumb_anchor_frame) out["thumb_anchor_frame"] = *thumb_anchor_frame;
    if (is_group) out["is_group"] = true;
    if (group_id) out["group_id"] = *group_id;
    if (!expanded) out["expanded"] = false;
    return out;
}

Json Layer::to_dict() const { return serialized_fields(*this); }

// Fills a plain LayerFields first and makes the Layer at the end. Missing object_id or name fails
// the read, as does a wrong type where a reader raises; most display values fall back instead. The
// order of the reads decides which error a record with several bad values reports.
Layer Layer::from_dict(const Json& d) {
    if (!d.is_object()) throw TypeError(fmt::format("layer must be a JSON object, not {}", values::repr(d)));
    LayerFields f{.artifact_uid = {}};  // set below: no fresh uid drawn only to be replaced
    // The id first: every other member is read for it, and a hand edit's text names it.
    {
        const Json& raw = required(d, "object_id");
        // A boolean is refused outright, so true cannot pass as a layer number. Text that converts
        // is accepted.
        const std::optional<std::int64_t> id = raw.is_boolean() ? std::nullopt : values::try_int(raw);
        if (!id) throw ValueError(fmt::format("layer object_id must be a whole number, not {}", values::repr(raw)));
        f.object_id = *id;
    }
    f.constraint_bbox = read_constraint_bbox(find(d, "constraint_bbox"));
    f.crop_boxes = read_crop_boxes(find(d, "crop_boxes"));
    // Both keys are read in one call because rectangles and tracks are paired by place: when an
    // unreadable rectangle is dropped, its track must go with it.
    detail::parse_effect_rects(find(d, "effect_rects"), find(d, "effect_rect_keyframes"), f.effect_rects,
                               f.effect_rect_keyframes);
    {
        const Json* v = find(d, "is_group");
        // Has to be known before the members are read, since a folder gets no default member.
        f.is_group = v && truthy(*v);
    }
    {
        const Json* v = find(d, "member_obj_ids");
        if (v && truthy(*v)) {
            f.member_obj_ids = read_int_list(*v, "member_obj_ids");
        } else if (!f.is_group &&
                   layer_sources::source_in(d) == std::optional<std::string>(std::string(layer_sources::DEFAULT_SOURCE))) {
            f.member_obj_ids = {f.object_id};
        }
    }
    const Json* group = find(d, "group_id");
    f.merge_purpose = detail::merge_purpose_from(d);
    f.name = text_of(required(d, "name"));
    // A missing color gets the first palette entry, while a stored null stays none and is written
    // back as null.
    if (const Json* v = find(d, "color")) f.color = stored_text(v);
    else f.color = std::string(LAYER_COLORS[0]);
    {
        const Json* v = find(d, "artifact_uid");
        f.artifact_uid = layer_artifacts::normalize_layer_uid(v ? *v : Json(nullptr));
    }
    if (const Json* v = find(d, "visible")) f.visible = truthy(*v);
    if (const Json* v = find(d, "locked")) f.locked = truthy(*v);
    f.overlay_alpha = read_overlay_alpha(find(d, "overlay_alpha"));
    if (const Json* v = find(d, "cleanup_crop_matched")) f.cleanup_crop_matched = truthy(*v);
    {
        const Json* v = find(d, "trimap_marks");
        f.trimap_marks = detail::parse_trimap_marks(v ? *v : Json(nullptr));
    }
    if (const Json* v = find(d, "trimap_marks_done")) f.trimap_marks_done = detail::parse_trimap_marks_done(*v);
    {
        const Json* v = find(d, "trimap_carry");
        // Called even without a stored value, with null standing in, so from_dict alone decides
        // what counts as no carry.
        f.trimap_carry = TrimapCarry::from_dict(v ? *v : Json(nullptr));
    }
    if (const Json* v = find(d, "trimap_recovery_token"); v && truthy(*v)) f.trimap_recovery_token = text_of(*v);
    if (const Json* v = find(d, "soft_strength")) f.soft_strength = detail::parse_soft_strength(*v);
    // Missing and null differ here: no key means the default source, null means none.
    if (const Json* v = find(d, "source")) f.source = stored_text(v);
    else f.source = std::string(layer_sources::DEFAULT_SOURCE);
    f.source_label = stored_text(find(d, "source_label"));
    // Null reads as not set, but a value that does not convert to an integer fails the read.
    if (const Json* v = find(d, "thumb_anchor_frame"); v && !v->is_null()) f.thumb_anchor_frame = values::to_int(*v);
    f.alpha_dir = stored_text(find(d, "alpha_dir"));
    // Read whatever the source is; the check on the source is made only when writing.
    f.masks_dir_str = stored_text(find(d, "masks_dir"));
    // A stored null raises here because it is no list, while a null "member_obj_ids" falls back to
    // the default.
    if (const Json* v = find(d, "merged_source_ids")) f.merged_source_ids = read_int_list(*v, "merged_source_ids");
    if (const Json* v = find(d, "merged_source_uids")) {
        if (!v->is_array()) {
            throw TypeError(fmt::format("layer merged_source_uids must be a list, not {}", values::repr(*v)));
        }
        for (const auto& item : *v)
            if (truthy(item)) f.merged_source_uids.push_back(text_of(item));
    }
    if (const Json* v = find(d, "merge_managed")) f.merge_managed = truthy(*v);
    if (group && !group->is_null()) f.group_id = values::to_int(*group);
    if (const Json* v = find(d, "expanded")) f.expanded = truthy(*v);

    Layer layer(std::move(f));
    // Must follow the construction: unknown keys go into `carried`, which Layer has and
    // LayerFields does not.
    keep_unknown(layer, d);
    return layer;
}

}  // namespace tsy::promptbench
