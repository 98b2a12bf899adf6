/*
 * Builds, copies, compares and serialises keyframes and the tracked objects that hold them by
 * frame. On reading, ObjectMeta::from_dict calls Keyframe::from_dict for each stored keyframe. On
 * writing, the object's owned_dict calls back into each keyframe's to_dict. A stored value that
 * had to be converted is remembered in `carried` beside the value read from it, and unknown keys
 * are kept after the known ones are read. Since keyframes are shared through pointers, clone()
 * makes new records and the map comparison goes by content.
 */
#include "backend/promptbench/keyframe.h"

#include <array>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"

namespace tsy::promptbench {

// --- Keyframe ----------------------------------------------------------------------------

KeyframePtr Keyframe::make(std::int64_t frame_index, bool is_corrective) {
    auto kf = std::make_shared<Keyframe>();
    kf->frame_index = frame_index;
    kf->is_corrective = is_corrective;
    return kf;
}

bool Keyframe::is_authored() const { return !is_resume_checkpoint && !prompt.is_empty(); }

bool Keyframe::searches() const { return prompt.has_box() || !prompt.texts.empty(); }

KeyframePtr Keyframe::clone() const {
    // The copy constructor copies the flags, the prompt and the carried keys, but its pictures
    // still share pixels with this record. The three clone() calls below separate them; a picture
    // field added later needs the same step, or painting on the copy would change the original.
    auto copy = std::make_shared<Keyframe>(*this);
    copy->base_mask = base_mask.clone();
    copy->mask_cache = mask_cache.clone();
    copy->prompt.result_mask = prompt.result_mask.clone();
    return copy;
}

// Lists the fields of the record, not its JSON keys: the two masks are named here although
// owned_dict never writes them.
const std::vector<std::string_view>& Keyframe::field_names() {
    static const std::vector<std::string_view> names = {"frame_index",    "prompt",    "is_corrective",
                                                        "is_resume_checkpoint", "resume_direction",
                                                        "base_mask",      "mask_cache"};
    return names;
}

Json Keyframe::owned_dict() const {
    Json out = object_with_room(5);
    out["frame_index"] = frame_index;
    out["prompt"] = prompt.to_dict();
    out["is_corrective"] = is_corrective;
    out["is_resume_checkpoint"] = is_resume_checkpoint;
    // Written as null when there is none, so all five keys are present in each record.
    out["resume_direction"] = resume_direction ? Json(*resume_direction) : Json(nullptr);
    return out;
}

Json Keyframe::to_dict() const { return serialized_fields(*this); }

Keyframe Keyframe::from_dict(const Json& d) {
    if (!d.is_object()) throw TypeError(fmt::format("keyframe must be a JSON object, not {}", values::repr(d)));
    // The enumerators index `names`, so both lists must keep the same order. KEYS stands last and
    // gives the array its size; a new key goes before it, and its name at the same place below.
    enum Key : std::size_t { FRAME_INDEX, PROMPT, IS_CORRECTIVE, IS_RESUME_CHECKPOINT, RESUME_DIRECTION, KEYS };
    static constexpr std::array<std::string_view, KEYS> names = {"frame_index", "prompt", "is_corrective",
                                                                 "is_resume_checkpoint", "resume_direction"};
    const json_fields::Members<KEYS> m(d, names);
    Keyframe kf;
    // As stored: a frame index that is no integer (null, a text) reads as the integer it
    // converts to, 0 when none, and is written back as it was.
    if (!m.at(FRAME_INDEX)) throw KeyError("frame_index");
    const Json& stored_frame = *m.at(FRAME_INDEX);
    // A stored 12 is taken directly. A stored null fails the conversion, so the frame becomes 0
    // and the null is remembered further down.
    const bool exact_frame = stored_frame.is_number_integer();
    kf.frame_index = exact_frame ? stored_frame.get<std::int64_t>() : values::try_int(stored_frame).value_or(0);
    static const Json no_prompt = Json::object();
    const Json* prompt = m.at(PROMPT);
    // A missing prompt is read as an empty object, so it takes the same path as a stored one. A
    // prompt that is present is passed on whatever its type, and a wrong one fails there.
    kf.prompt = PromptBlock::from_dict(prompt ? *prompt : no_prompt);
    if (const Json* it = m.at(IS_CORRECTIVE)) kf.is_corrective = values::truthy(*it);
    if (const Json* it = m.at(IS_RESUME_CHECKPOINT)) kf.is_resume_checkpoint = values::truthy(*it);
    // A null direction leaves the field unset. Other text is taken as it stands, without a check
    // that it is "forward" or "backward".
    if (const Json* it = m.at(RESUME_DIRECTION); it && values::truthy(*it))
        kf.resume_direction = values::str(*it);
    // Hands over the value read together with the value stored, for example 0 beside null. This
    // has to follow the assignment of frame_index, since it records the result of the conversion.
    if (!exact_frame) detail::remember_as_read(kf.carried, "frame_index", Json(kf.frame_index), stored_frame);
    keep_unknown(kf, d, m);
    return kf;
}

// Carried keys are left out as well as the masks, so two records that differ only in unknown
// stored keys count as equal.
bool Keyframe::operator==(const Keyframe& other) const {
    return frame_index == other.frame_index && prompt == other.prompt && is_corrective == other.is_corrective &&
           is_resume_checkpoint == other.is_resume_checkpoint && resume_direction == other.resume_direction;
}

bool same_keyframes(const KeyframeMap& a, const KeyframeMap& b) {
    return a.equals(b, [](const KeyframePtr& x, const KeyframePtr& y) {
        // One shared record, or null on both sides, is equal without a look at its content. After
        // this line at most one side can be null, and the next line settles that case before
        // either is dereferenced.
        if (x == y) return true;
        if (!x || !y) return false;
        return *x == *y;
    });
}

// --- ObjectOrigin ------------------------------------------------------------------------

bool ObjectOrigin::is_known(std::string_view value) {
    return value == TEXT || value == POINT || value == MASK || value == MANUAL;
}

// --- ObjectMeta --------------------------------------------------------------------------

ObjectMeta ObjectMeta::clone() const {
    // The move-only member rules out a plain copy, so the fields are named one by one. A field
    // added to ObjectMeta must be added here too, or the clone silently gets its default. The uid
    // is copied, so the clone has the same identity as its source.
    ObjectMeta copy{.sam3_obj_id = sam3_obj_id,
                    .label = label,
                    .origin_frame = origin_frame,
                    .origin_kind = origin_kind,
                    .parent_layer_id = parent_layer_id,
                    .instance_uid = instance_uid,
                    .keyframes = {},
                    .tracked = tracked,
                    .carried = carried};
    // A null entry stays null under its frame, so the clone has the same frames in the same order.
    for (const auto& [frame, kf] : keyframes) copy.keyframes.set(frame, kf ? kf->clone() : nullptr);
    return copy;
}

const std::vector<std::string_view>& ObjectMeta::field_names() {
    static const std::vector<std::string_view> names = {"sam3_obj_id",     "label",        "origin_frame",
                                                        "origin_kind",     "parent_layer_id", "instance_uid",
                                                        "keyframes",       "tracked"};
    return names;
}

Json ObjectMeta::owned_dict() const {
    // Room for six keys that are always written and for parent_layer_id, which is written only
    // when set. `tracked` is not among them.
    Json out = object_with_room(7);
    out["sam3_obj_id"] = sam3_obj_id;
    out["instance_uid"] = instance_uid;
    out["label"] = label;
    out["origin_frame"] = origin_frame;
    out["origin_kind"] = origin_kind;
    Json kfs = object_with_room(keyframes.size());
    for (const auto& [frame, kf] : keyframes) {
        // A frame whose record is null is left out of the stored map, so it does not come back on
        // reading.
        if (kf) append_member(kfs, frame_key(frame), kf->to_dict());
    }
    out["keyframes"] = std::move(kfs);
    if (parent_layer_id) out["parent_layer_id"] = *parent_layer_id;
    return out;
}

Json ObjectMeta::to_dict() const { return serialized_fields(*this); }

ObjectMeta ObjectMeta::from_dict(const Json& d) {
    if (!d.is_object()) throw TypeError(fmt::format("tracked object must be a JSON object, not {}", values::repr(d)));
    enum Key : std::size_t { KEYFRAMES, SAM3_OBJ_ID, INSTANCE_UID, LABEL, ORIGIN_FRAME, ORIGIN_KIND, PARENT_LAYER_ID, KEYS };
    static constexpr std::array<std::string_view, KEYS> names = {
        "keyframes", "sam3_obj_id", "instance_uid", "label", "origin_frame", "origin_kind", "parent_layer_id"};
    const json_fields::Members<KEYS> m(d, names);
    // The keyframes are read into a local map before the object exists. An unreadable keyframe
    // therefore raises before a missing sam3_obj_id is noticed.
    KeyframeMap keyframes;
    // A missing or null value means no keyframes. A value that counts as true but is no object,
    // such as a filled list, raises instead of being dropped.
    if (const Json* it = m.at(KEYFRAMES); it && values::truthy(*it)) {
        if (!it->is_object()) {
            throw TypeError(fmt::format("tracked object keyframes must be a map, not {}", values::repr(*it)));
        }
        for (auto kv = it->begin(); kv != it->end(); ++kv) {
            // A key that is no whole frame number ("1e300", "12.5", past the 64-bit range) is
            // refused naming the key, in this program's words.
            const std::optional<std::int64_t> frame = values::try_int_of_text(kv.key());
            if (!frame)
                throw ValueError(fmt::format("keyframe key {} is not a frame number (a whole number of the clip's "
                                             "frames)",
                                             values::repr(Json(kv.key()))));
            auto kf = std::make_shared<Keyframe>(Keyframe::from_dict(kv.value()));
            // Filed under the frame number from the JSON key; the record's own frame_index is
            // neither consulted nor changed here.
            keyframes.set(*frame, std::move(kf));
        }
    }
    static const Json no_uid = nullptr;
    if (!m.at(SAM3_OBJ_ID)) throw KeyError("sam3_obj_id");
    const Json* uid = m.at(INSTANCE_UID);
    // The uid is given here, so that no fresh one is drawn only to be replaced.
    ObjectMeta obj{.sam3_obj_id = values::to_int(*m.at(SAM3_OBJ_ID)),
                   .instance_uid = layer_artifacts::normalize_layer_uid(uid ? *uid : no_uid)};
    if (const Json* it = m.at(LABEL); it && values::truthy(*it)) obj.label = values::str(*it);
    // A value that does not convert raises here, whereas a keyframe's own frame_index falls back
    // to 0.
    if (const Json* it = m.at(ORIGIN_FRAME)) obj.origin_frame = values::to_int(*it);
    // As stored: an origin kind that is no text (null) reads as the default and is written
    // back as it was, never as its printed form.
    std::optional<Json> stored_kind;
    if (const Json* it = m.at(ORIGIN_KIND)) {
        if (it->is_string()) {
            obj.origin_kind = it->get<std::string>();
        } else {
            stored_kind = *it;
            // Null leaves the default "text" in memory. Another value, such as a number, is held
            // as its text while stored_kind keeps the original for writing.
            if (!it->is_null()) obj.origin_kind = values::str(*it);
        }
    }
    if (const Json* it = m.at(PARENT_LAYER_ID); it && !it->is_null()) obj.parent_layer_id = values::to_int(*it);
    obj.keyframes = std::move(keyframes);
    if (stored_kind) detail::remember_as_read(obj.carried, "origin_kind", Json(obj.origin_kind), *stored_kind);
    keep_unknown(obj, d, m);
    return obj;
}

// Compares keyframes by content, so a clone equals its source although no record is shared.
// Carried keys do not count.
bool ObjectMeta::operator==(const ObjectMeta& other) const {
    return sam3_obj_id == other.sam3_obj_id && label == other.label && origin_frame == other.origin_frame &&
           origin_kind == other.origin_kind && parent_layer_id == other.parent_layer_id &&
           instance_uid == other.instance_uid && same_keyframes(keyframes, other.keyframes);
}

}  // namespace tsy::promptbench
