/*
 * Implements the construction, deep copy, mask folder, prompt summary and equality of a layer
 * record. Each constructor ends in the one taking LayerFields, where the artifact uid is
 * normalised, and clone() goes through it too. The prompt summary reads the keyframe mirror, whose
 * records belong jointly to the tracked object, so clone() must replace them.
 */
#include "backend/promptbench/layer.h"

#include <set>

namespace tsy::promptbench {

Layer::Layer(LayerFields fields) : LayerFields(std::move(fields)) {
    artifact_uid = layer_artifacts::normalize_layer_uid(Json(artifact_uid));
}

Layer::Layer(std::int64_t object_id, std::string name, std::optional<std::string> color)
    : Layer(LayerFields{.object_id = object_id, .name = std::move(name), .color = std::move(color)}) {}

Layer Layer::clone() const {
    // This copy still shares the keyframe records and the thumbnail's pixels with the original;
    // the next lines replace both. `carried` belongs to Layer, not to LayerFields, so it is copied
    // separately at the end.
    LayerFields copy = static_cast<const LayerFields&>(*this);
    copy.keyframes.clear();
    for (const auto& [frame, kf] : keyframes) copy.keyframes.set(frame, kf ? kf->clone() : nullptr);
    copy.thumbnail = thumbnail.clone();
    Layer out(std::move(copy));
    out.carried = carried;
    return out;
}

std::optional<std::filesystem::path> Layer::masks_dir() const {
    if (!masks_dir_str || masks_dir_str->empty()) return std::nullopt;
    return std::filesystem::path(*masks_dir_str);
}

void Layer::set_masks_dir(const std::optional<std::filesystem::path>& path) {
    if (!path) masks_dir_str.reset();
    else masks_dir_str = path->string();
}

bool Layer::declares_mask_artifact() const {
    if (is_group) return false;
    if (layer_sources::is_soft_source(source)) return true;
    if (alpha_dir.has_value()) return true;
    return masks_dir().has_value();
}

Json Layer::prompt_counts() const {
    // The set counts a text repeated on several keyframes once, while pins add up. Two keyframes
    // that both say "cat", with 2 pins and 1 pin, give text 1 and points 3.
    std::set<std::string> texts;
    std::int64_t pins = 0, boxes = 0;
    for (const auto& [frame, kf] : keyframes) {
        (void)frame;
        if (!kf) continue;
        for (const auto& t : kf->prompt.texts)
            if (!t.empty()) texts.insert(t);
        pins += static_cast<std::int64_t>(kf->prompt.points.size());
        if (kf->prompt.has_box()) ++boxes;
    }
    Json out = Json::object();
    if (!texts.empty()) out["text"] = static_cast<std::int64_t>(texts.size());
    if (pins > 0) out["points"] = pins;
    if (boxes > 0) out["box"] = boxes;
    return out;
}

// The size is cast to signed so that a negative n compares as negative and adds nothing.
void Layer::ensure_keyframe_track_len(std::int64_t n) {
    while (static_cast<std::int64_t>(effect_rect_keyframes.size()) < n) effect_rect_keyframes.emplace_back();
}

// trimap_recovery_token does count, unlike the other trimap fields; `carried` does not. Numbers
// are compared exactly, without a tolerance.
bool Layer::operator==(const Layer& o) const {
    return object_id == o.object_id && name == o.name && color == o.color && artifact_uid == o.artifact_uid &&
           visible == o.visible && locked == o.locked && overlay_alpha == o.overlay_alpha &&
           member_obj_ids == o.member_obj_ids && constraint_bbox == o.constraint_bbox &&
           cleanup_crop_matched == o.cleanup_crop_matched && crop_boxes == o.crop_boxes &&
           effect_rects == o.effect_rects && effect_rect_keyframes == o.effect_rect_keyframes &&
           trimap_recovery_token == o.trimap_recovery_token && source == o.source &&
           source_label == o.source_label && alpha_dir == o.alpha_dir && masks_dir_str == o.masks_dir_str &&
           merged_source_ids == o.merged_source_ids && merged_source_uids == o.merged_source_uids &&
           merge_managed == o.merge_managed && merge_purpose == o.merge_purpose &&
           thumb_anchor_frame == o.thumb_anchor_frame && is_group == o.is_group && group_id == o.group_id &&
           expanded == o.expanded;
}

}  // namespace tsy::promptbench
