// The per-instance prompt arguments of a track, the currency of prompt masks, the anchor
// argument lookup and the layer plan: methods of the track run state.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/sam3_prompt_plan.h"
#include "backend/masktrack/track_prompts.h"
#include "backend/masktrack/track_state.h"

namespace tsy::masktrack {

using detail::int_list;
using detail::log;
using detail::none_or;

namespace {

namespace fs = std::filesystem;
namespace pb = promptbench;

}  // namespace

bool TrackRunState::_same_disk_path(const fs::path& left, const fs::path& right) const {
    return detail::same_disk_path(left, right);
}

TrackRunState::PromptMaskCurrency TrackRunState::_ensure_current_prompt_mask(std::int64_t layer_id, std::int64_t obj_id,
                                                                             std::int64_t frame_idx) {
    auto [local, server] = _prompt_mask_paths(layer_id, obj_id, frame_idx);
    std::vector<fs::path> damaged;
    const bool current = detail::ensure_current_prompt_mask(local, server, &damaged);
    return {.local = std::move(local), .server = std::move(server), .current = current, .damaged = std::move(damaged)};
}

std::vector<Json> TrackRunState::_prompt_args_body(const PromptArgsRequest& request) {
    const pb::Layer& layer = *request.layer;
    const pb::ObjectMeta& meta = *request.primary_meta;
    const std::int64_t layer_id = layer.object_id;
    const std::int64_t oid = request.primary_oid;

    // Under an anchor, resume checkpoints serve as start keys only while the job
    // restarts itself; the reduced map is the one every later step reads.
    const std::optional<std::int64_t> anchor = request.anchor_frame;
    const std::string direction =
        request.direction && !request.direction->empty() ? *request.direction : track_direction;
    pb::KeyframeMap reduced;
    const pb::KeyframeMap* keyframes = &meta.keyframes;
    if (anchor && !_resume_keys_seed) {
        for (const auto& [frame, kf] : meta.keyframes)
            if (!kf || !kf->is_resume_checkpoint) reduced.set(frame, kf);
        keyframes = &reduced;
    }
    auto keyframe_at = [&](std::int64_t frame) -> const pb::Keyframe& { return **keyframes->get(frame); };

    // The keyframes inside the window that carry a prompt, sorted by what they hold.
    std::set<std::int64_t> frames, mask_frames, resume_frames, corrective_frames;
    for (const auto& [frame, kf] : *keyframes) {
        if (!kf || frame < request.window_start || frame > request.window_end || kf->prompt.is_empty()) continue;
        frames.insert(frame);
    }
    for (auto frame : frames) {
        const pb::Keyframe& kf = keyframe_at(frame);
        if (!kf.prompt.has_mask_path()) continue;
        mask_frames.insert(frame);
        if (kf.is_resume_checkpoint && (direction == "bidirectional" || kf.resume_direction == direction))
            resume_frames.insert(frame);
        if (kf.is_corrective) corrective_frames.insert(frame);
    }

    // The mask the session starts from. Every other keyframe of the operator's own sends
    // its mask too: a box redrawn on a later frame is what that frame must show, and the
    // session carries the object on from there. A resume checkpoint other than the one
    // the session starts from is left out: a pass made it from the keyframes that stay.
    const std::optional<std::int64_t> canonical = sam3_prompt_plan::choose_canonical_mask_frame(
        mask_frames, {.corrective_frames = corrective_frames,
                      .resume_frames = resume_frames,
                      .direction = direction,
                      .forced = anchor && mask_frames.count(*anchor) ? anchor : std::nullopt});
    std::set<std::int64_t> unsent_masks;
    for (auto f : mask_frames)
        if (f != *canonical && keyframe_at(f).is_resume_checkpoint) unsent_masks.insert(f);
    if (!unsent_masks.empty())
        log().info("track prompts layer=%d: collapsing %d mask_path keyframes to canonical kf=%d (resume-aware). Dropped: %s",
                   layer_id, mask_frames.size(), *canonical,
                   int_list(std::vector<std::int64_t>(unsent_masks.begin(), unsent_masks.end())));
    log().info("track prompts layer=%d obj=%d kfs=%d frames=%d", layer_id, oid, keyframes->size(), frames.size());

    // Whether the layer's objects share its prompts, and the anchor the plan starts from.
    const std::size_t instance_count = session->layer_instances(layer).size();
    const bool shared = instance_count >= 2;
    const std::optional<std::int64_t> effective_anchor = anchor ? anchor : canonical;
    std::set<std::int64_t>& left_out = session->_track_unapplied_corrections[oid];

    std::map<std::int64_t, Json> sets;
    for (auto frame : frames) {
        const pb::Keyframe& kf = keyframe_at(frame);
        // A correction seeds only the session that starts from it; elsewhere it would
        // pull the object back to a mask made for another stretch.
        if (kf.is_corrective && !kf.is_resume_checkpoint) {
            if (!effective_anchor || *effective_anchor != frame) {
                left_out.insert(frame);
                log().info("track prompts layer=%d obj=%d: correction on frame %d left out of this session (anchor=%s)",
                           layer_id, oid, frame, none_or(effective_anchor));
                continue;
            }
            left_out.erase(frame);
        }
        // The phrase, unless this object has a mask anchor of its own in a layer of several.
        std::vector<std::string> texts = kf.prompt.texts;
        if (!texts.empty() && shared && canonical) {
            log().info("track prompt frame=%d layer=%d obj=%d: dropping the group text, this object has its own mask "
                       "anchor and the layer holds %d objects -- re-grounding would weld them back together",
                       frame, layer_id, oid, instance_count);
            texts.clear();
        }
        // Which frames can found the object: a phrase, or a box without a mask.
        if (request.founders)
            (*request.founders)[frame] = !texts.empty() || (kf.prompt.has_box() && !kf.prompt.has_mask_path());
        // Only the current local copy is sent; it was staged before the pass.
        std::optional<std::string> mask_path;
        if (kf.prompt.has_mask_path() && !unsent_masks.count(frame)) {
            const auto [local, server] = _prompt_mask_paths(layer_id, oid, frame);
            if (detail::usable_prompt_mask(local))
                mask_path = local.string();
            else
                log().warning("dropping missing/non-current prompt mask for layer=%d obj=%d frame=%d: %s", layer_id, oid,
                              frame, *kf.prompt.mask_path());
        }
        // The pins in force on the frame; a frame with nothing to send is passed over.
        const pb::Promptbench::Pins pins = pb::Promptbench::effective_pins_for_keyframes(keyframes, frame);
        if (texts.empty() && pins.points.empty() && !mask_path) continue;
        Json args = Json::object();
        args["frame_index"] = frame;
        args["obj_id"] = oid;
        Json points = Json::array();
        for (const auto& p : pins.points) points.push_back(Json::array({p[0], p[1]}));
        args["points"] = std::move(points);
        args["point_labels"] = pins.labels;
        args["clear_old_points"] = true;
        args["texts"] = texts;
        if (mask_path) args["mask_path"] = *mask_path;
        sets.emplace(frame, std::move(args));
    }

    // An object with nothing left out keeps no entry: the record lists only pending frames.
    if (left_out.empty()) session->_track_unapplied_corrections.erase(oid);

    // The session's prompt plan, starting from the anchor in the pass's direction.
    const sam3_prompt_plan::PromptPlan plan = sam3_prompt_plan::plan_session_prompts(
        sets, {.anchor_frame = effective_anchor, .prefer = direction == "backward" ? "latest" : "earliest"});
    if (plan.dropped) {
        std::string joined;
        for (const auto& line : plan.log_lines()) joined += (joined.empty() ? "" : "; ") + line;
        log().info("track prompts layer=%d obj=%d: %s", layer_id, oid, joined);
    }
    log().debug("  prompt plan layer=%d obj=%d %s", layer_id, oid, sam3_prompt_plan::describe(plan));
    std::vector<Json> out;
    out.reserve(plan.steps.size());
    for (const auto& step : plan.steps) out.push_back(step.args);
    return out;
}

std::optional<Json> TrackRunState::anchor_prompt_args(const std::vector<Json>& sets) const {
    if (!run || !run->anchor) return std::nullopt;
    for (const Json& args : sets)
        if (values::to_int(args.at("frame_index")) == *run->anchor) return args;
    return std::nullopt;
}

Plan TrackRunState::_layer_plan(const pb::Layer& layer) const {
    const std::int64_t layer_id = layer.object_id;
    Plan out;
    std::set<continue_plan::Segment> seen;
    for (const auto& [key, plan] : plan_by_instance) {
        if (key.first != layer_id) continue;
        for (const auto& segment : plan)
            if (seen.insert(segment).second) out.push_back(segment);
    }
    return out;
}

}  // namespace tsy::masktrack
