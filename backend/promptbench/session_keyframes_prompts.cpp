// The prompt summaries of a layer, search boxes and keyframe texts.
//
// A search box is the one rectangle of a keyframe: it belongs to the frame it was drawn
// on, and no other frame inherits it. Boxes are read from and written to the layer's
// primary keyframes; a clear reaches every member. Texts of a layer on one frame gather
// in the primary keyframe's list, so the layer stays one instance with one key per frame.
#include <algorithm>
#include <cmath>
#include <set>

#include "backend/base/mattes/sam3_detail_level.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"
#include "backend/promptbench/session_keyframes_support.h"

namespace tsy::promptbench {

namespace {

namespace levels = ::tsy::sam3_detail_level;

// Two boxes within this of each other in every value are the same box: setting it again
// is no change.
constexpr double SAME_BOX_TOLERANCE = 1e-7;
constexpr double MIN_BOX_EXTENT = 0.01;

// A stored box as the readers see it: exactly four values, else none.
std::optional<Box> stored_box(const PromptBlock& prompt) {
    if (!prompt.box || prompt.box->size() != 4) return std::nullopt;
    const auto& b = *prompt.box;
    return Box{b[0], b[1], b[2], b[3]};
}

// A box change makes every mask made from the keyframe's old prompts stale.
void drop_masks(Keyframe& kf) {
    kf.prompt.set_mask_path(std::nullopt);
    kf.prompt.result_mask = cv::Mat();
    detail::drop_cached_masks(kf);
}

}  // namespace

// ---- summaries ----

std::vector<std::pair<std::int64_t, std::string>> Promptbench::layer_unique_texts(const LayerRef& layer) const {
    std::vector<std::pair<std::int64_t, std::string>> out;
    std::set<std::string> seen;
    for (const LayerKeyframe& entry : iter_layer_keyframes(layer))
        for (const std::string& text : entry.keyframe->prompt.texts)
            if (!text.empty() && seen.insert(text).second) out.emplace_back(entry.frame_index, text);
    return out;
}

Json Promptbench::layer_prompt_counts(const LayerRef& layer) const {
    Json counts = Json::object();
    const auto texts = static_cast<std::int64_t>(layer_unique_texts(layer).size());
    const auto pins = static_cast<std::int64_t>(layer_pin_rows(layer).size());
    if (texts) counts["text"] = texts;
    if (pins) counts["points"] = pins;
    if (const auto boxes = static_cast<std::int64_t>(search_boxes(layer).size())) counts["box"] = boxes;
    return counts;
}

// ---- search boxes ----

std::vector<std::pair<std::int64_t, Box>> Promptbench::search_boxes(const LayerRef& layer) const {
    std::vector<std::pair<std::int64_t, Box>> out;
    const KeyframeMap& keyframes = _primary_keyframes(layer);
    std::vector<std::int64_t> frames = keyframes.keys();
    std::sort(frames.begin(), frames.end());
    for (std::int64_t frame : frames) {
        const KeyframePtr& kf = *keyframes.get(frame);
        if (!kf || kf->is_resume_checkpoint) continue;
        if (auto box = stored_box(kf->prompt)) out.emplace_back(frame, *box);
    }
    return out;
}

std::optional<Box> Promptbench::keyframe_search_box(const LayerRef& layer, std::int64_t frame_index) const {
    const KeyframePtr* kf = _primary_keyframes(layer).get(frame_index);
    if (!kf || !*kf) return std::nullopt;
    return stored_box((*kf)->prompt);
}

std::string Promptbench::keyframe_search_box_level(const LayerRef& layer, std::int64_t frame_index) const {
    const KeyframePtr* kf = _primary_keyframes(layer).get(frame_index);
    if (!kf || !*kf || !(*kf)->prompt.has_box()) return std::string(levels::DEFAULT);
    return (*kf)->prompt.rectangle_level();
}

std::optional<Box> Promptbench::_normalize_search_box(const Json& bbox) {
    if (!bbox.is_array() || bbox.size() != 4) return std::nullopt;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const auto f = values::try_float(bbox[i]);
        if (!f || !std::isfinite(*f)) return std::nullopt;
        v[i] = std::clamp(*f, 0.0, 1.0);
    }
    const Box box = {std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
    if (box[2] - box[0] < MIN_BOX_EXTENT || box[3] - box[1] < MIN_BOX_EXTENT) return std::nullopt;
    return box;
}

bool Promptbench::set_search_box(const LayerRef& layer, std::int64_t frame_index, const Json& bbox,
                                 bool is_corrective) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return false;
    const std::optional<Box> box = _normalize_search_box(bbox);
    if (!box) return false;
    const std::optional<Box> current = keyframe_search_box(*rec, frame_index);
    if (current) {
        bool same = true;
        for (std::size_t i = 0; i < 4; ++i)
            if (std::abs((*current)[i] - (*box)[i]) > SAME_BOX_TOLERANCE) same = false;
        if (same) return false;
    }
    const KeyframePtr* before = _primary_keyframes(*rec).get(frame_index);
    const bool was_empty = !before || !*before || (*before)->prompt.is_empty();

    KeyframePtr kf = get_or_create_keyframe_for_layer(*rec, frame_index, is_corrective);
    PromptBlock& prompt = kf->prompt;
    // A box that is moved keeps the level it was drawn with.
    if (!current || !prompt.box_level || prompt.box_level->empty()) prompt.box_level = levels::current();
    prompt.box = std::vector<double>(box->begin(), box->end());
    drop_masks(*kf);
    if (is_corrective) kf->is_corrective = true;
    if (was_empty)
        emit_quietly(notifier->prompt_added, rec->object_id, frame_index);
    else
        emit_quietly(notifier->prompt_removed, rec->object_id, frame_index);
    return true;
}

bool Promptbench::clear_search_box(const LayerRef& layer, std::int64_t frame_index) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return false;
    const std::optional<std::int64_t> primary = primary_obj_id(*rec);
    bool changed = false;
    for (const ObjectPtr& meta : layer_instances(*rec)) {
        KeyframePtr* slot = meta->keyframes.get(frame_index);
        if (!slot || !*slot || !((*slot)->prompt.has_box() || (*slot)->prompt.has_unread_box())) continue;
        KeyframePtr kf = *slot;
        kf->prompt.box.reset();
        kf->prompt.box_level.reset();
        kf->prompt.drop_unread_box();
        drop_masks(*kf);
        const bool is_primary = primary == meta->sam3_obj_id;
        if (kf->prompt.is_empty()) {
            meta->keyframes.erase(frame_index);
            if (is_primary) rec->keyframes.erase(frame_index);
        } else if (is_primary) {
            rec->keyframes.set(frame_index, kf);
        }
        changed = true;
    }
    if (!changed) return false;
    emit_quietly(notifier->prompt_removed, rec->object_id, frame_index);
    return true;
}

// ---- texts ----

ObjectPtr Promptbench::add_text_to_layer(const LayerRef& layer, std::int64_t frame_index, const std::string& text) {
    Layer* rec = resolve_layer(layer);
    if (!rec) detail::layer_not_found(layer);
    const std::optional<std::int64_t> primary = primary_obj_id(*rec);
    // Without a usable primary the text founds a new instance of its own.
    ObjectPtr meta = primary ? instance(*primary) : nullptr;
    if (!meta) meta = allocate_object(text, frame_index, ObjectOrigin::TEXT, rec->object_id);
    KeyframePtr kf = get_or_create_keyframe(meta->sam3_obj_id, frame_index);
    auto& texts = kf->prompt.texts;
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) return nullptr;
    texts.push_back(text);
    detail::drop_cached_masks(*kf);
    rec->keyframes.set(frame_index, kf);
    emit_quietly(notifier->prompt_added, rec->object_id, frame_index);
    return meta;
}

bool Promptbench::clear_text(const LayerRef& layer, std::int64_t frame_index, const std::optional<std::string>& text) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return false;
    // The instances' maps first and the mirror last, so that a shared key that becomes
    // empty leaves both.
    std::vector<KeyframeMap*> maps;
    for (const ObjectPtr& meta : layer_instances(*rec)) maps.push_back(&meta->keyframes);
    maps.push_back(&rec->keyframes);

    std::vector<std::pair<KeyframeMap*, KeyframePtr>> found;
    for (KeyframeMap* map : maps)
        if (KeyframePtr* slot = map->get(frame_index); slot && *slot) found.emplace_back(map, *slot);

    bool changed = false;
    std::set<const Keyframe*> edited;
    for (const auto& [map, kf] : found) {
        (void)map;
        // The mirror shares its records with the primary: one record is edited once.
        if (edited.count(kf.get()) || kf->prompt.texts.empty()) continue;
        auto& texts = kf->prompt.texts;
        if (!text) {
            texts.clear();
            changed = true;
        } else if (std::find(texts.begin(), texts.end(), *text) != texts.end()) {
            texts.erase(std::remove(texts.begin(), texts.end(), *text), texts.end());
            changed = true;
        }
        if (changed) detail::drop_cached_masks(*kf);
        edited.insert(kf.get());
    }
    for (const auto& [map, kf] : found)
        if (kf->prompt.is_empty()) map->erase(frame_index);
    if (!changed) return false;
    emit_quietly(notifier->prompt_removed, rec->object_id, frame_index);
    return true;
}

}  // namespace tsy::promptbench
