/*
 * Works out which frames a track walks and where a stopped one picks up again, clears a window's
 * earlier masks, and records what a pass walked, lost or could not write. The direction rules run
 * on plain frame numbers: each normalises the direction first and sorts its frame lists, so
 * callers may pass them unsorted or with repeats. The window reset is split into a plan and an
 * unlink, which lets a caller list the files before the passes and delete them afterwards. The
 * record keeping turns published, streamed and unpublished frames into one stamp per layer, and a
 * layer whose stamp fails on a file error does not stop the others.
 */
#include "backend/masktrack/track_helpers.h"

#include "backend/base/mattes/layer_sources.h"

#include <algorithm>
#include <system_error>

#include "backend/base/clip/deletion.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/jobs/run_mode.h"
#include "backend/masktrack/masktrack.h"
#include "backend/shotdirs/tree.h"

namespace tsy::masktrack {

using detail::log;

namespace {

// Frames without repeats, ascending.
std::vector<std::int64_t> sorted_unique(const std::vector<std::int64_t>& frames) {
    std::vector<std::int64_t> out(frames);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// Null, an empty string and other falsy values mean "bidirectional"; a value that is not a string
// goes through its text form. The word is not checked here: an unknown one comes back trimmed and
// in lower case, and directional_track_range is the function below that rejects it.
std::string normalize_track_direction(const Json& track_direction) {
    if (!values::truthy(track_direction)) return "bidirectional";
    const std::string text = track_direction.is_string() ? track_direction.get<std::string>() : values::str(track_direction);
    return values::strip_lower(text);
}

// Narrows the range to what a one-way track can reach from its prompts. With the range 0-100 and
// prompts at 20 and 60, forward gives 20-100, backward gives 0-60 and bidirectional keeps 0-100.
std::pair<std::int64_t, std::int64_t> directional_track_range(std::int64_t start, std::int64_t end,
                                                              const std::vector<std::int64_t>& prompt_frames,
                                                              const Json& track_direction) {
    const std::string direction = normalize_track_direction(track_direction);
    if (!continue_plan::TRACK_DIRECTIONS.count(direction))
        throw ValueError("unsupported SAM3 track direction: " + values::repr(track_direction));
    const std::int64_t lo = start;
    const std::int64_t hi = end;
    // Prompts outside the range must not move its ends. Filtering the sorted list keeps it
    // ascending, so front() and back() below are the first and last prompt inside the range.
    std::vector<std::int64_t> prompted;
    for (std::int64_t f : sorted_unique(prompt_frames))
        if (f >= lo && f <= hi) prompted.push_back(f);
    // Without a prompt inside the range there is nothing to narrow by, so the whole range stands;
    // this test also keeps front() and back() off an empty list.
    if (prompted.empty() || direction == "bidirectional") return {lo, hi};
    if (direction == "forward") return {prompted.front(), hi};
    return {lo, prompted.back()};
}

// The frame at which the finished stretch ends, seen in the direction of travel; nullopt when
// nothing is finished. Finished frames 50-80 give 80 for forward and 50 for backward.
std::optional<std::int64_t> resume_boundary_frame(const std::vector<std::int64_t>& completed_frames,
                                                  const std::vector<std::int64_t>& prompt_frames,
                                                  const Json& track_direction) {
    const std::vector<std::int64_t> completed = sorted_unique(completed_frames);
    if (completed.empty()) return std::nullopt;
    const std::string direction = normalize_track_direction(track_direction);
    if (direction == "backward") return completed.front();
    if (direction == "forward") return completed.back();
    const std::vector<std::int64_t> prompted = sorted_unique(prompt_frames);
    if (prompted.empty()) return completed.back();
    // For a two-way track, finished frames below the first prompt show that the backward walk had
    // begun, so its lowest frame is the boundary. With a prompt at 50, finished frames 50-80 give
    // 80, while 30-100 give 30.
    return completed.front() < prompted.front() ? completed.front() : completed.back();
}

// Counterpart of resume_boundary_frame, and it must split at the same place, the first prompt.
// With a prompt at 50, boundary 30 resumes backward and 80 forward; 50 itself, or a call without
// prompts, resumes forward.
std::string resume_direction_for_boundary(std::int64_t boundary, const std::vector<std::int64_t>& prompt_frames,
                                          const Json& track_direction) {
    const std::string direction = normalize_track_direction(track_direction);
    if (direction == "forward" || direction == "backward") return direction;
    const std::vector<std::int64_t> prompted = sorted_unique(prompt_frames);
    if (!prompted.empty() && boundary < prompted.front()) return "backward";
    return "forward";
}

// The keyframes a layer starts from, ascending and without repeats. Resume checkpoints that fit
// the direction replace the authored keyframes altogether, they are not merged: authored 10 and 40
// with a fitting checkpoint at 75 give just 75. Keyframes with an empty prompt are left out.
std::vector<std::int64_t> layer_directional_anchor_frames(const promptbench::Promptbench& session,
                                                          const promptbench::LayerRef& layer,
                                                          const Json& track_direction) {
    const std::string direction = normalize_track_direction(track_direction);
    std::vector<std::int64_t> authored;
    std::vector<std::int64_t> resume;
    for (const auto& item : session.iter_layer_keyframes(layer)) {
        if (!item.keyframe) throw ValueError("keyframe without a prompt block");
        const promptbench::Keyframe& kf = *item.keyframe;
        if (kf.prompt.is_empty()) continue;
        if (kf.is_resume_checkpoint) {
            // A one-way track takes a checkpoint only when it was recorded for that same
            // direction; one without a direction serves a bidirectional track alone. A checkpoint
            // that does not fit is dropped, not counted as authored.
            if (direction == "bidirectional" || (kf.resume_direction && *kf.resume_direction == direction))
                resume.push_back(item.frame_index);
            continue;
        }
        authored.push_back(item.frame_index);
    }
    return sorted_unique(resume.empty() ? authored : resume);
}

// Picks the one frame the propagation starts from, or nullopt without prompts. On a fresh start,
// backward takes the last prompt and the other directions the first. On a resume the ends swap,
// because the walk goes on from the farthest point reached: forward takes the highest checkpoint,
// backward the lowest.
std::optional<std::int64_t> select_propagation_anchor(
    const std::optional<std::vector<std::int64_t>>& prompt_frames,
    const std::map<std::int64_t, std::optional<std::string>>& resume_directions, const Json& track_direction) {
    const std::string direction = normalize_track_direction(track_direction);
    const std::vector<std::int64_t> prompted = sorted_unique(prompt_frames.value_or(std::vector<std::int64_t>{}));
    if (prompted.empty()) return std::nullopt;
    std::vector<std::int64_t> resume;
    // A checkpoint counts only if its frame is prompted in this pass. The binary search relies on
    // the list sorted above.
    for (const auto& [frame, _] : resume_directions)
        if (std::binary_search(prompted.begin(), prompted.end(), frame)) resume.push_back(frame);
    std::sort(resume.begin(), resume.end());
    if (resume.empty()) return direction == "backward" ? prompted.back() : prompted.front();
    if (direction == "backward") return resume.front();
    if (direction == "forward") return resume.back();
    // In a bidirectional track a single checkpoint marked "backward" turns the choice to the
    // lowest one. Checkpoints at 30 (backward) and 80 (forward) give 30; 80 (forward) alone gives
    // 80. A checkpoint without a direction does not count as backward.
    for (std::int64_t frame : resume) {
        const auto& value = resume_directions.at(frame);
        if (value && *value == "backward") return resume.front();
    }
    return resume.back();
}

// The layers a track may work on: visible, fed by a SAM source and not effectively locked, in the
// order the session lists them.
std::vector<promptbench::LayerPtr> track_scope_layers(const promptbench::Promptbench& session) {
    std::vector<promptbench::LayerPtr> out;
    for (const promptbench::LayerPtr& layer : session.visible_layers())
        if (layer_sources::is_sam_source(layer->source) && !session.effective_locked(*layer)) out.push_back(layer);
    return out;
}

// Only collects what a reset would remove and deletes nothing, so the plan can be held until the
// passes are done. Files the collector decides to keep are logged with its reason.
deletion::FramePlan plan_tracked_window(const fs::path& masks_base_dir, const promptbench::Layer& layer,
                                        const ClearWindowOptions& options) {
    const fs::path base(masks_base_dir);
    const deletion::LayerFootprint footprint = promptbench::footprint_of(layer);
    const std::string composites = shotdirs::sam_subdir();
    const std::string raw = shotdirs::sam_raw_subdir();
    // Two stores are searched: the composites directly in the masks folder and the raw masks in
    // its subfolder. Each store name needs its entry in bases, since neither folder is found
    // through the store name here.
    deletion::CollectFramesOptions collect{
        .frames = options.frames,
        .clip_range = options.clip_range,
        .live_obj_ids = options.live_obj_ids,
        .member_obj_ids = {{layer.object_id, layer.member_obj_ids}},
        .stores = {composites, raw},
        .bases = {{composites, base}, {raw, base / RAW_MASK_SUBDIR}},
        .exts = {"png"},
    };
    deletion::FramePlan plan = deletion::collect_frames(base, {footprint}, options.live_uids, collect);
    for (const auto& kept : plan.kept) log().info("track reset kept %s: %s", kept.path.string(), kept.reason);
    return plan;
}

// Returns how many files went. A file that cannot be removed does not throw: it is logged, and its
// path is appended to stuck when the caller passed a list, after whatever the list already holds.
std::int64_t unlink_tracked_window(const deletion::FramePlan& plan, std::int64_t layer_id, std::vector<fs::path>* stuck) {
    const deletion::UnlinkResult result = deletion::unlink_planned(plan);
    if (!result.failed.empty()) {
        log().warning("track reset could not remove %d file(s) of layer %d", static_cast<int>(result.failed.size()),
                      layer_id);
        if (stuck)
            for (const auto& failed : result.failed) stuck->push_back(failed.first);
    }
    return result.count;
}

// Plan and unlink in one step, for a caller that wants the masks gone at once. The layer id passed
// on serves the log message only.
std::int64_t clear_tracked_window(const fs::path& masks_base_dir, const promptbench::Layer& layer,
                                  const ClearWindowOptions& options) {
    return unlink_tracked_window(plan_tracked_window(masks_base_dir, layer, options),
                                 promptbench::footprint_of(layer).object_id, options.stuck);
}

namespace detail {

// Records, for each layer of the run, the frames where each object got a mask and those where the
// tracker looked and found nothing. Layers and objects are taken from the keys of run_published,
// so an object that published nothing is stamped only if it has an entry with an empty set.
void stamp_walked_layers(const std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::int64_t>>& run_published,
                         const fs::path& masks_base_dir, const StampWalkedOptions& options) {
    std::set<std::int64_t> layer_ids;
    for (const auto& [key, _] : run_published) layer_ids.insert(key.first);
    for (std::int64_t layer_id : layer_ids) {
        try {
            // Example of the narrowing: walked 10-14, streamed 10-13, frame 12 unpublished and an
            // object published on 10 and 11. The visited frames become 10, 11 and 13, and 13 alone
            // is stamped as empty for that object.
            std::set<std::int64_t> visited = options.walked;
            if (options.streamed) {
                const auto arrived = options.streamed->find(layer_id);
                // A walked frame that did not arrive for this layer proves nothing about its
                // objects. A layer missing from the streamed map therefore loses every visited
                // frame.
                std::erase_if(visited, [&](std::int64_t f) {
                    return arrived == options.streamed->end() || !arrived->second.count(f);
                });
            }
            // A frame whose mask could not be published must not pass for one without an object,
            // or a later track would take it as settled. It is dropped for all objects of the
            // layer.
            for (const auto& [lid, frame] : options.unpublished)
                if (lid == layer_id) visited.erase(frame);
            track_record::ObjectFrames published;
            for (const auto& [key, frames] : run_published)
                if (key.first == layer_id) published[key.second].insert(frames.begin(), frames.end());
            track_record::ObjectFrames empty;
            for (const auto& [obj_id, frames] : published) {
                auto& found_empty = empty[obj_id];
                for (std::int64_t f : visited) {
                    if (frames.count(f)) continue;
                    // Frames this run was not allowed to write for the object are not claimed as
                    // empty either.
                    if (options.writes && !options.writes->allows(layer_id, obj_id, f)) continue;
                    found_empty.insert(f);
                }
            }
            track_record::ObjectFrames owed;
            // Must come before the record call, which moves the empty frames away.
            if (options.owed_of) owed = options.owed_of(layer_id, published, empty);
            track_record::record_walked(masks_base_dir / names::name("layer", layer_id), published,
                                        {.keys_for = options.keys_for, .start_frame = options.start_frame,
                                         .empty = std::move(empty), .owed = std::move(owed)});
        } catch (const std::system_error& e) {
            log().warning("track record for layer %d not written; its frames will be walked again: %s", layer_id,
                          e.what());
        }
    }
}

// Keeps the lost frames per layer as disk numbers, while both the result and the found list carry
// frame indices; start_frame makes the shift. Found frames are struck out first, so a frame that
// is in both ends up noted as lost.
void record_lost_frames(promptbench::OrderedMap<std::int64_t, std::set<std::int64_t>>& lost_frames, const Json& result,
                        const std::function<std::optional<std::int64_t>(std::int64_t)>& layer_of,
                        std::int64_t start_frame, const LostFramesOptions& options) {
    if (options.found_layer && !options.found.empty()) {
        if (auto* noted = lost_frames.get(*options.found_layer); noted && !noted->empty())
            for (std::int64_t f : options.found) noted->erase(frame_naming::to_disk_number(f, start_frame));
    }
    Json lost = Json::object();
    if (result.is_object() && !result.empty()) {
        auto it = result.find("lost_frames");
        if (it != result.end() && values::truthy(*it)) lost = *it;
    }
    if (!lost.is_object()) return;
    // The keys are object ids written as text. Ids that layer_of cannot place are skipped, and
    // several objects of one layer share one set.
    for (const auto& [obj_text, frames] : lost.items()) {
        const auto layer_id = layer_of(values::to_int(Json(obj_text)));
        if (!layer_id) continue;
        auto& noted = lost_frames[*layer_id];
        for (const Json& f : frames) noted.insert(frame_naming::to_disk_number(values::to_int(f), start_frame));
    }
}

// Removes one object's mask for one frame from the in-flight folder, along with its support file.
// Without a given support name, the name is built from the object id and frame. Failures are
// logged, not thrown.
void drop_unwritten(const fs::path& flat_dir, std::int64_t obj_id, std::int64_t frame_idx,
                    const std::optional<std::string>& support_name) {
    const fs::path mask = flat_dir / names::name("obj", obj_id, {.frame = frame_idx, .ext = "png"});
    std::vector<fs::path> targets = {mask};
    if (support_name && !support_name->empty()) {
        // The name comes from the server's message: only a bare file name of the transport
        // folder is ours to remove.
        const std::string& name = *support_name;
        // A separator could lead the joined path out of the transport folder, and an absolute name
        // would replace the folder entirely. A refused name affects the support file alone; the
        // mask is still removed.
        const bool bare = name != "." && name != ".." && name.find('/') == std::string::npos &&
                          name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
        if (bare)
            targets.push_back(flat_dir / support_io::TRANSPORT_SUBDIR / name);
        else
            log().warning("track: support name %s is not a file name of the transport folder; nothing removed for it",
                          values::repr(name));
    } else {
        targets.push_back(flat_dir / support_io::TRANSPORT_SUBDIR / support_io::obj_frame_name(obj_id, frame_idx));
    }
    for (const fs::path& target : targets) {
        const std::error_code ec = held_folder::remove_file_at(target);
        // A file that is already absent is the wanted end state, so it is not reported.
        if (ec && ec != std::errc::no_such_file_or_directory)
            log().warning("track: %s not removed: %s", target.filename().string(), ec.message());
    }
}

// Chooses the message for a track that had nothing to do. The order matters: frames still left to
// track rule out any claim that the range is finished, and frames settled as empty must be named
// before the last text says that all have masks.
std::string nothing_to_continue(std::int64_t start, std::int64_t end, std::int64_t settled, bool left) {
    const std::string hint(run_mode::REDO_TRACK_HINT);
    // "Nothing to continue" vouches for the masks of frames start to end; a range that runs
    // back to front holds none, so it can vouch for nothing.
    if (end < start)
        throw RuzevuzidError("Nothing was tracked: frames " + std::to_string(start) + "-" + std::to_string(end) +
                             " run back to front and hold no frame.");
    if (left)
        return tsy_text::tr(
            "Nothing was tracked: the frames of {start}-{end} still to track have no keyframe to start from in that "
            "range.",
            "{start}-{end} is a range of frame numbers.", Json{{"start", start}, {"end", end}, {"hint", hint}});
    if (settled)
        return tsy_text::tr(
            "Nothing to continue: frames {start}-{end} were all walked from the current keyframes, and on {settled} "
            "of them the tracker found no object. Add a keyframe on such a frame to track it. {hint}",
            "{start}-{end} is a range of frame numbers; {settled} says how many of them; {hint} is a sentence naming "
            "the button that re-tracks the range.",
            Json{{"start", start}, {"end", end}, {"settled", settled}, {"hint", hint}});
    return tsy_text::tr(
        "Nothing to continue: frames {start}-{end} already have masks made from the current keyframes for every "
        "selected layer. {hint}",
        "{start}-{end} is a range of frame numbers; {hint} is a sentence naming the button that re-tracks the range.",
        Json{{"start", start}, {"end", end}, {"hint", hint}});
}

// Null alone means no value; an empty string stays a present, empty text, and other values are
// turned into text.
std::optional<std::string> optional_text(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.is_string() ? value.get<std::string>() : values::str(value);
}

}  // namespace detail

}  // namespace tsy::masktrack
