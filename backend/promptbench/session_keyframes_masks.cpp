// Approved masks of corrections: a keyframe placed where its layer already has masks is a
// correction, and a track takes it from the mask the operator approved for it, stored at
// the prompt's mask path. The mask is stamped with the signature of the prompts it was
// rendered from, so a mask left behind by later prompt edits is no longer usable.
#include <filesystem>
#include <set>

#include "backend/base/mattes/track_record.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

bool Promptbench::approved_mask_on_disk(std::int64_t obj_id, std::int64_t frame_index, const Keyframe& kf) {
    (void)obj_id;
    (void)frame_index;
    const auto& path = kf.prompt.mask_path();
    if (!path || path->empty()) return false;
    return std::filesystem::is_regular_file(std::filesystem::path(*path));
}

std::optional<std::string> Promptbench::prompt_signature(std::int64_t frame_index, const Keyframe* kf) {
    if (!kf) return std::nullopt;
    return track_record::keyframe_signature(frame_index, kf->to_dict());
}

void Promptbench::stamp_approved_mask(std::int64_t frame_index, Keyframe& kf,
                                      const std::optional<std::string>& signature) {
    (void)frame_index;
    kf.prompt.set_mask_signature(signature && !signature->empty() ? signature : std::nullopt);
}

bool Promptbench::approved_mask_is_current(std::int64_t frame_index, const Keyframe& kf) {
    const auto& stamp = kf.prompt.mask_signature();
    // A mask stamped by nobody is trusted as it is.
    if (!stamp || stamp->empty()) return true;
    return prompt_signature(frame_index, &kf) == stamp;
}

std::vector<std::int64_t> Promptbench::corrections_without_mask(const LayerRef& layer) const {
    return corrections_without_mask(layer, CorrectionsOptions{});
}

std::vector<std::int64_t> Promptbench::corrections_without_mask(const LayerRef& layer,
                                                                const CorrectionsOptions& options) const {
    if (!resolve_layer(layer)) return {};
    const MaskTest& available = options.mask_available ? options.mask_available : MaskTest(approved_mask_on_disk);
    std::set<std::int64_t> frames;
    for (const LayerKeyframe& entry : iter_layer_keyframes(layer)) {
        const std::int64_t frame = entry.frame_index;
        if (options.lo && frame < *options.lo) continue;
        if (options.hi && frame > *options.hi) continue;
        const Keyframe& kf = *entry.keyframe;
        if (!kf.is_corrective || kf.is_resume_checkpoint || kf.prompt.is_empty()) continue;
        // The mask test runs once per candidate, in walk order; the stamp is asked only of a
        // mask that is there.
        if (available(entry.obj_id, frame, kf) && approved_mask_is_current(frame, kf)) continue;
        frames.insert(frame);
    }
    return {frames.begin(), frames.end()};
}

}  // namespace tsy::promptbench
