// Resume checkpoints: when a track stops short, each tracked layer gets a generated key on
// the edge of its tracked range, prompted with the layer's own composite there.
#include <algorithm>
#include <utility>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_helpers.h"

namespace tsy::masktrack {

using detail::log;

namespace {

using CheckpointKey = std::tuple<std::int64_t, std::int64_t, std::string>;

// Identity of a checkpoint when lists are merged. A missing number becomes -1 and a missing or
// empty direction becomes an empty string, so incomplete records can still be compared with each
// other.
CheckpointKey key_of(const Json& record) {
    auto number = [&](const char* k) -> std::int64_t {
        auto it = record.find(k);
        return it == record.end() ? -1 : values::to_int(*it);
    };
    std::string direction;
    if (auto it = record.find("direction"); it != record.end() && values::truthy(*it))
        direction = it->is_string() ? it->get<std::string>() : values::str(*it);
    return {number("layer_id"), number("frame_index"), direction};
}

}  // namespace

// Copies a layer's composite for one frame to the local prompts folder and returns the path of the
// same file name under the server's prompts folder. Nothing is written under the server root here,
// so the two roots have to lead to the same files. No value means the checkpoint cannot be staged.
std::optional<fs::path> SegmentationMixin::_stage_prompt_mask_from_layer_mask(const StagePromptMaskOptions& o) {
    const fs::path source = mask_publish::layer_frame_path(o.local_masks, o.layer_id, o.frame_index, o.filename_start_frame);
    const std::string file = names::name(
        {std::string("layer"), o.layer_id, std::string("obj"), o.obj_id},
        {.frame = frame_naming::to_disk_number(o.frame_index, o.filename_start_frame), .ext = "png"});
    const fs::path local = o.local_prompts_root / file;
    const fs::path server = o.server_prompts_root / file;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        log().warning("Cannot stage SAM3 prompt mask: source mask missing %s", source.string());
        return std::nullopt;
    }
    try {
        (void)held_folder::HeldFolder::make(local.parent_path());
        // Source and target may be one file, in which case there is nothing to copy. The weakly
        // canonical form also works for a target that does not exist yet.
        if (fs::weakly_canonical(source) != fs::weakly_canonical(local)) {
            detail::copy_into_place(source, local);
        }
    } catch (const fs::filesystem_error& e) {
        log().warning("Cannot stage SAM3 prompt mask %s -> %s: %s", source.string(), local.string(), e.what());
        return std::nullopt;
    }
    return server;
}

// For each visible layer with streamed frames, finds the resume boundary, stages the composite
// there as a prompt and makes a record of it. Records are then merged into the session's list. A
// layer that fails any step is skipped without stopping the others.
std::int64_t SegmentationMixin::_stage_resume_checkpoints(const StageCheckpointsOptions& o) {
    promptbench::Promptbench& session = *o.session;
    std::vector<Json> staged;
    Json direction = o.track_direction.is_string() ? o.track_direction : Json(values::str(o.track_direction));
    if (session._partial_track_stop && values::truthy(*session._partial_track_stop) &&
        session._partial_track_stop->is_object()) {
        auto it = session._partial_track_stop->find("direction");
        // The direction recorded when the track stopped wins over the caller's, but only if it is
        // one of the known track directions; otherwise the caller's value stays.
        if (it != session._partial_track_stop->end() && it->is_string() &&
            continue_plan::TRACK_DIRECTIONS.count(it->get<std::string>()))
            direction = *it;
    }
    for (const promptbench::LayerPtr& layer : o.visible_layers) {
        const std::int64_t layer_id = layer->object_id;
        auto streamed = o.streamed_frames_by_layer.find(layer_id);
        if (streamed == o.streamed_frames_by_layer.end() || streamed->second.empty()) continue;
        std::vector<std::int64_t> key_frames;
        // Keyframes with an empty prompt do not count as keys when the boundary is worked out.
        for (const auto& entry : session.iter_layer_keyframes(layer))
            if (entry.keyframe && !entry.keyframe->prompt.is_empty()) key_frames.push_back(entry.frame_index);
        const std::vector<std::int64_t> completed(streamed->second.begin(), streamed->second.end());
        const std::optional<std::int64_t> boundary = resume_boundary_frame(completed, key_frames, direction);
        if (!boundary) continue;
        // The direction stored with the record is worked out from the boundary and the keys, so it
        // need not equal the direction of the track that stopped.
        const std::string resume = resume_direction_for_boundary(*boundary, key_frames, direction);
        const std::optional<std::int64_t> obj_id = session.primary_obj_id(layer);
        if (!obj_id) continue;
        // The checkpoint's prompt file has the operator's key's name on that frame.
        if (session.authored_key_at(*obj_id, *boundary)) {
            log().info("resume checkpoint for layer %d not staged: frame %d holds the operator's own key", layer_id,
                       *boundary);
            continue;
        }
        const std::optional<fs::path> path = _stage_prompt_mask_from_layer_mask({.layer_id = layer_id,
                                                                                 .obj_id = *obj_id,
                                                                                 .frame_index = *boundary,
                                                                                 .local_masks = o.local_masks,
                                                                                 .filename_start_frame = o.filename_start_frame,
                                                                                 .local_prompts_root = o.local_prompts_root,
                                                                                 .server_prompts_root = o.server_prompts_root});
        if (!path) continue;
        Json record = Json::object();
        record["layer_id"] = layer_id;
        record["obj_id"] = *obj_id;
        record["frame_index"] = *boundary;
        // This is the server-side path, not the local one the copy was written to.
        record["mask_path"] = path->string();
        record["direction"] = resume;
        staged.push_back(std::move(record));
    }
    std::vector<Json> merged;
    // Holds positions rather than pointers, because growing merged can move its elements.
    std::map<CheckpointKey, std::size_t> where;
    auto put = [&](const Json& record) {
        const CheckpointKey key = key_of(record);
        if (auto it = where.find(key); it != where.end()) {
            // A record with a known key takes the old one's place in the list. Stored [A, B] and
            // staged [B', C] give [A, B', C].
            merged[it->second] = record;
        } else {
            where.emplace(key, merged.size());
            merged.push_back(record);
        }
    };
    // Stored records go in first so that a newly staged one replaces its older twin. The frame is
    // part of the key, so a checkpoint at frame 40 stays when a new one lands on frame 60.
    for (const Json& record : session._resume_checkpoints) put(record);
    for (const Json& record : staged) put(record);
    session._resume_checkpoints = std::move(merged);
    // Counts what this call staged, not the length of the merged list: in the example above 2, not
    // 3.
    return static_cast<std::int64_t>(staged.size());
}

}  // namespace tsy::masktrack
