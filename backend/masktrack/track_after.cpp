// What a track call does after its passes: the mask layout, the records, the summary, the
// cropped retrack and the sync back; the call's result.
#include <algorithm>
#include <fnmatch.h>
#include <numeric>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/masktrack/sam3_session_budget.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/track_record.h"
#include "backend/masktrack/track_call.h"
#include "backend/shotdirs/tree.h"

namespace tsy::masktrack {

using detail::log;

namespace {

// A phase reporter of the organise and union step over a stretch of the current section.
PhaseProgress phase_of(progress::ProgressBar* bar, const progress::SectionCallbackOptions& options) {
    // Without a bar the result is an empty function, so whoever receives it has to test it before
    // calling.
    if (!bar) return {};
    progress::SectionCallback report = bar->as_section_callback(options);
    // The section callback is captured by value, because the returned function is called after
    // this one has returned.
    return [report](std::int64_t done, std::int64_t total, const std::string& message) {
        report(static_cast<double>(done), static_cast<double>(total), message);
    };
}

std::vector<two_pass_track::Walk> walks_of(const std::vector<Json>& recorded) {
    std::vector<two_pass_track::Walk> out;
    // Entries that are not arrays of exactly three values are dropped silently; [0, 19, 15]
    // becomes a walk over 0..19 anchored at 15.
    for (const Json& w : recorded)
        if (w.is_array() && w.size() == 3)
            out.push_back({values::to_int(w[0]), values::to_int(w[1]), values::to_int(w[2])});
    return out;
}

// Why a layer this track was asked for made no mask, in the operator's words.
std::string why_nothing_tracked(const TrackRunState& st, const promptbench::Layer& layer) {
    // Asked about a skipped layer, a fresh id can only mean that no mask file of it was found on
    // disk, since a fresh layer with files is filed as tracked. That is why this answer comes
    // before any look at the prompts.
    if (st.fresh_layer_ids.count(layer.object_id)) return "every mask is empty";
    bool prompted = false, inside = false;
    // Resume checkpoints are left out, so a layer whose only prompts are checkpoints is reported
    // as having no prompt.
    for (const auto& entry : st.session->iter_layer_keyframes(layer))
        if (entry.keyframe && !entry.keyframe->prompt.is_empty() && !entry.keyframe->is_resume_checkpoint) {
            prompted = true;
            inside = inside || (entry.frame_index >= st.start && entry.frame_index <= st.end);
        }
    // The range is blamed only when prompts exist and all of them lie outside it. With an empty
    // range (start past end) there are no frames to name, so the answer falls through to the
    // general one.
    if (prompted && !inside && st.start <= st.end)
        return "no keyframe prompt in frames " + std::to_string(st._disk(st.start)) + "-" +
               std::to_string(st._disk(st.end)) + " that the tracker can start from";
    return prompted ? "no prompt found the object" : "it has no prompt";
}

}  // namespace

// The track's verdict on the layers it was asked for: a track that found nothing for any
// of them fails naming each and why; so does one that found some, once the others' masks
// are in place, for the layers left without a single mask. A layer that keeps masks of an
// earlier track is only warned of.
void TrackCall::judge_found_nothing(bool others_current) {
    if (st.skipped_now.empty()) return;
    std::string named, kept, unmade;
    // Each skipped layer goes into `named` and into exactly one of the two groups: `kept` if it
    // has masks on disk, `unmade` if it has none. `named` serves the error for a track that found
    // nothing, the groups serve the messages after it.
    for (const promptbench::LayerPtr& layer : st.skipped_now) {
        const std::string item = values::repr(layer->name) + " (layer " + std::to_string(layer->object_id) +
                                 "): " + why_nothing_tracked(st, *layer);
        named += (named.empty() ? "" : "; ") + item;
        std::string& group = st.layers_with_masks.count(layer->object_id) ? kept : unmade;
        group += (group.empty() ? "" : "; ") + item;
    }
    const std::string check = " Check the keyframes (text, box or points) of those layers, then track again.";
    // This throws only when no layer was tracked and no other layer is already done. If either
    // holds, the layers are judged by group below.
    if (st.tracked_now.empty() && !others_current) throw RuzevuzidError("Nothing was tracked: " + named + "." + check);
    const auto no_masks = [&](const std::string& layers) {
        return tsy_text::tr("No masks for {layers}.{check}", "{layers} names each layer and why it found nothing.",
                            Json{{"layers", layers}, {"check", check}});
    };
    // The warning comes first because the call for the unmade layers may throw, and the message
    // about kept masks would then be lost.
    if (!kept.empty()) st._warn(no_masks(kept));
    if (!unmade.empty()) fail_for_unmade_layers(no_masks(unmade));
}

// Warns in both cases, then either throws or, when the call runs inside a job, leaves the text in
// the job's `no_masks` list and returns normally. Callers must therefore not count on an
// exception.
void TrackCall::fail_for_unmade_layers(const std::string& text) {
    st._warn(text);
    if (!options._job_out) throw RuzevuzidError(text);
    options._job_out->no_masks.push_back(text);
}

TrackCall::LayoutSpans TrackCall::layout_spans(std::int64_t postprocess_work) {
    // One unit is held back for the end of the track. For a work of 10 the layout gets 9:
    // organising takes 4 and the union starts at offset 4 with the remaining 5, so an odd unit
    // goes to the union. A work of 0 or 1 gives zero spans.
    const std::int64_t layout_work = std::max<std::int64_t>(0, postprocess_work - 1);
    const std::int64_t organize_share = layout_work / 2;
    return {organize_share, organize_share, layout_work - organize_share};
}

std::int64_t TrackCall::after_passes() {
    // The order matters: the layout counts the mask files per layer, the records use those counts
    // to sort layers into tracked and skipped, and the finish acts on that sorting. The held
    // folders are checked before the finish starts its retrack and sync, and again once it has
    // returned.
    lay_out_masks();
    write_track_records();
    check_folders_in_place();
    const std::int64_t total = finish_track();
    check_folders_in_place();
    return total;
}

void TrackCall::check_folders_in_place() const {
    // A folder the run has not made is nothing to check; one made (or a link put at its name)
    // must still be the folder the run reached through its pins.
    for (const fs::path& folder : _held_paths) {
        // symlink_status looks at the name itself and does not follow a link, so a link that
        // points nowhere still counts as present and is checked.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(folder, ec))) held_folder::check_in_place(folder);
    }
}

void TrackCall::lay_out_masks() {
    progress::ProgressContext* ctx = st.ctx;
    // The call's own bar takes precedence over the one in the run state. Both may be null, so each
    // use below tests for it.
    progress::ProgressBar* track_bar = bar ? bar.get() : st.track_bar;
    if (ctx) ctx->status(std::string(progress_texts::TUCKING_MASKS));

    // The last unit of the section is left for the end of the track, which completes the bar.
    const LayoutSpans spans = layout_spans(postprocess_work);
    if (track_bar) track_bar->section(static_cast<double>(postprocess_work));
    std::map<std::string, PhaseProgress> layout_callbacks;
    layout_callbacks["organize"] = phase_of(track_bar, {.offset = 0.0,
                                                        .span = static_cast<double>(spans.organize_span),
                                                        .message_prefix = "Organizing SAM3 object masks",
                                                        .timing_sample = false});
    layout_callbacks["union"] = phase_of(track_bar, {.offset = static_cast<double>(spans.union_offset),
                                                     .span = static_cast<double>(spans.union_span),
                                                     .message_prefix = "Writing SAM3 layer timeline masks",
                                                     .timing_sample = false});

    // Publishes that failed during the run are tried again before the layers are put together. The
    // list is changed in place, so what it still holds afterwards is what the warning below
    // counts.
    SegmentationMixin::_replay_failed_publishes(st.masks_base_dir, st._failed_publishes, st._members_by_layer,
                                                st.start_frame);
    if (!st._failed_publishes.empty())
        st._warn(tsy_text::tr(
            "{count} frame(s) reached instance storage but no layer mask could be written; Track again to redo them.",
            "", Json{{"count", st._failed_publishes.size()}}));

    std::tie(n_moved, n_unioned) = SegmentationMixin::_organize_and_union_masks(
        st.masks_base_dir, visible_layers,
        {.start_frame = st.start_frame, .ctx = ctx, .progress_callbacks = layout_callbacks, .flat_dir = st._inflight_dir});
    log().info(
        "Mask layout: organised %d unannounced obj-file(s), wrote %d layer composite(s); the rest published during the "
        "run",
        n_moved, n_unioned);
    // Only now, with every new mask in place, do the earlier ones no pass replaced go.
    clear_unmade_window();

    clip_root = shotdirs::clip_root_of_sam_dir(_server_masks);

    // The tallies are rebuilt from the files on disk, not from what the passes reported, so masks
    // of an earlier track count too. They are reset first so that nothing from before is added in.
    st.n_layer_masks = 0;
    mask_stems.clear();
    st.layers_with_masks.clear();
    masks_on_disk_by_layer.clear();
    for (const promptbench::LayerPtr& layer : st.session->visible_layers()) {
        const fs::path folder = st.masks_base_dir / names::name("layer", layer->object_id);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        // Names that do not match the layer's sequence pattern are passed over, so a stray file
        // does not count as a mask. Masks are counted per layer but stems are kept once: two
        // layers with the same 10 file names give 20 masks and 10 stems.
        const std::string pattern = names::seq_glob(folder, "png");
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
            ++st.n_layer_masks;
            mask_stems.insert(it->path().stem().string());
            st.layers_with_masks.insert(layer->object_id);
            ++masks_on_disk_by_layer[layer->object_id];
        }
        // A listing error also ends the loop above, so without this throw a half-read folder would
        // pass for a complete count.
        if (ec) throw fs::filesystem_error("cannot list the layer masks", folder, ec);
    }
}

void TrackCall::write_track_records() {
    progress::ProgressContext* ctx = st.ctx;
    promptbench::Promptbench& session = *st.session;

    // With no mask on disk there is nothing to flush, and no manifest is written that would
    // announce an empty track.
    if (st.n_layer_masks > 0) {
        if (ctx) ctx->status(std::string(progress_texts::TUCKING_MASKS));
        // The masks reach the disk, all together, before the manifest and the track's end
        // say they are made.
        std::vector<std::int64_t> members;
        for (const auto& [layer_id, ids] : st._members_by_layer) members.insert(members.end(), ids.begin(), ids.end());
        // The layer's own id joins the member ids, so storage kept under that id is named to the
        // flush as well.
        for (std::int64_t id : st.layers_with_masks) members.push_back(id);
        mask_publish::flush_masks(st.masks_base_dir,
                                  std::vector<std::int64_t>(st.layers_with_masks.begin(), st.layers_with_masks.end()),
                                  members);
        // A set keeps its texts in ascending order.
        service._write_mask_track_manifest(ManifestClip{.root_path = clip_root.string()},
                                           {.source = "sam3_interactive",
                                            .frame_stems = std::vector<std::string>(mask_stems.begin(), mask_stems.end()),
                                            .model_id = "sam3.1",
                                            .mask_policy = "binary"});
    }

    // A layer is completed only if it has masks on disk and was also made fresh by this track.
    // Masks left from an earlier track do not qualify it, so its resume checkpoints are not asked
    // to be cleared.
    st.completed_layer_ids.clear();
    for (std::int64_t id : st.layers_with_masks)
        if (st.fresh_layer_ids.count(id)) st.completed_layer_ids.insert(id);
    session.clear_resume_checkpoints(
        {.direction = st.track_direction,
         .layer_ids = std::vector<std::int64_t>(st.completed_layer_ids.begin(), st.completed_layer_ids.end())});
    st.note_cleared_checkpoints();

    st.tracked_now.clear();
    st.skipped_now.clear();
    for (const promptbench::LayerPtr& layer : visible_layers) {
        const std::int64_t id = layer->object_id;
        const bool on_disk = st.layers_with_masks.count(id) > 0;
        // A fully covered layer with masks counts as tracked even when this call made nothing
        // fresh for it, and its keyframes keep their cached masks. This test must come before the
        // next one, which would file such a layer as skipped.
        if (fully_covered_ids.count(id) && on_disk) {
            st.tracked_now.push_back(layer);
        } else if (!on_disk || !st.fresh_layer_ids.count(id)) {
            // Layers land here with no masks at all or with only older ones; judge_found_nothing
            // tells the two apart later through `layers_with_masks`.
            st.skipped_now.push_back(layer);
        } else {
            st.tracked_now.push_back(layer);
            // The cached masks belong to the keyframes' earlier track.
            for (const auto& entry : session.iter_layer_keyframes(layer))
                if (entry.keyframe) entry.keyframe->mask_cache = cv::Mat();
        }
    }

    // The inner call takes this call's streamed frames with the carried ones, the outer one adds
    // those of the job. The close-up pass in finish_track is given the inner result only, without
    // the job's frames.
    _streamed_by_job =
        _job_streamed_frames(_job_streamed_frames(st.streamed_frames_by_layer, options._carry_streamed), options._job_streamed);

    // The carried bounds go in and are replaced by the result, which makes them ready for the copy
    // into the job's output below. The per-layer mask counts must already be filled by
    // lay_out_masks.
    options._carry_bounds = SegmentationMixin::_commit_layer_bounds(
        session, st._layer_bbox_acc, st._layer_bbox_frames,
        {.streamed_frames_by_layer = _streamed_by_job,
         .masks_on_disk_by_layer = masks_on_disk_by_layer,
         .carry = options._carry_bounds});

    if (options._job_out) {
        options._job_out->bounds = *options._carry_bounds;
        options._job_out->streamed = _streamed_by_job;
    }

    if (!st._confidence_map.empty()) {
        std::map<std::int64_t, double> means;
        for (const auto& [frame, values_of_frame] : st._confidence_map) {
            // A frame without scores is left out, which also avoids a division by zero.
            if (values_of_frame.empty()) continue;
            const double sum = std::accumulate(values_of_frame.begin(), values_of_frame.end(), 0.0);
            means[values::to_int(frame)] = sum / static_cast<double>(values_of_frame.size());
        }
        // The logged average is a mean of frame means, so each frame weighs the same however many
        // scores it has. Frames with {0.9, 0.7} and {0.5} have means 0.8 and 0.5 and average 0.65,
        // where pooling the scores would give 0.7.
        double total = 0.0;
        for (const auto& [frame, mean] : means) {
            (void)frame;
            total += mean;
        }
        session.confidence_map = means;
        log().info("Confidence map: %d frames, avg=%.3f", static_cast<std::int64_t>(means.size()),
                   total / static_cast<double>(std::max<std::size_t>(means.size(), 1)));
    }
}

std::int64_t TrackCall::finish_track() {
    progress::ProgressContext* ctx = st.ctx;
    progress::ProgressBar* track_bar = bar ? bar.get() : st.track_bar;
    // The summary is taken before the close-up pass, which may append its own sentence; the final
    // text then goes to the status and to the bar's completion.
    done = st.summary_text();

    n_crop = 0;
    if (!_two_pass_on)
        log().info("SAM3 crop retrack: skipped, the two-pass crop is off for this track");
    else if (options._run_crop_retrack && st.tracked_now.empty())
        log().info("SAM3 crop retrack: skipped, no layer was tracked");
    if (_two_pass_on && options._run_crop_retrack && !st.tracked_now.empty()) {
        _plate = _plate_size_of(options.frames_dir);
        if (!_plate)
            log().info("SAM3 crop retrack: skipped, no model frame in %s could be read for the plate size",
                       options.frames_dir.string());
        if (_plate) {
            // The prefix test accepts "cuda" as well as "cuda:1". The range is inclusive, so 0..99
            // asks the budget about 100 frames, and an empty range is raised to 1.
            const std::string device = service._device.get();
            _crop_offload = device.rfind("cuda", 0) == 0 &&
                            sam3_session_budget::needs_frame_offload(
                                std::max<std::int64_t>(st.requested_end - st.requested_start + 1, 1), true);
            // With a crop work of 0 no section is opened and no status is shown, but the close-up
            // pass still runs, with a null bar.
            if (crop_work != 0) {
                if (track_bar) track_bar->section(static_cast<double>(crop_work));
                if (ctx) ctx->status(std::string(progress_texts::FOLLOWING_CLOSER));
            }
            std::map<std::int64_t, std::vector<two_pass_track::Walk>> walks;
            for (const auto& [layer_id, recorded] : keyframe_walks) walks[layer_id] = walks_of(recorded);
            // The frames a stopped job of this run made are followed closer with this job's.
            std::optional<track_writes::TrackWrites> crop_writes = st._writes;
            // This extends a copy, so the run's own write record stays as it was. Only layers
            // already in the record gain frames, and only inside the requested range: for 10..20,
            // owed frames {8, 12} add just 12. With no record at all the pass receives a null
            // pointer.
            if (crop_writes)
                for (auto& [layer_id, frames] : crop_writes->frames_by_layer)
                    if (auto owed = _crop_owed.find(layer_id); owed != _crop_owed.end())
                        for (std::int64_t f : owed->second)
                            if (f >= st.requested_start && f <= st.requested_end) frames.insert(f);
            n_crop = service._retrack_small_crop_chunks(
                {.session = st.session,
                 .tracker = tracker.get(),
                 .frames_dir = options.frames_dir,
                 .masks_base_dir = st.masks_base_dir,
                 .plate_w = _plate->first,
                 .plate_h = _plate->second,
                 .range_lo = st.requested_start,
                 .range_hi = st.requested_end,
                 .start_frame = st.start_frame,
                 .inflight_dir = st._inflight_dir,
                 .members_by_layer = st._members_by_layer,
                 .ctx = ctx,
                 .offload = _crop_offload,
                 .track_bar = crop_work != 0 ? track_bar : nullptr,
                 .walked = _job_streamed_frames(st.streamed_frames_by_layer, options._carry_streamed),
                 .stamp_keys_for = [this](std::int64_t oid) { return st._record_keys(oid); },
                 .walks = std::move(walks),
                 .frame_margin = options.frame_margin,
                 .writes = crop_writes ? &*crop_writes : nullptr});
            // Finished only under the condition that opened the section, so a bar without a crop
            // section is left alone.
            if (crop_work != 0 && track_bar) track_bar->finish_section(tsy_text::tr("Crop retrack complete"));
            if (n_crop != 0) {
                done = tsy_text::tr("{done} Crop-retracked {count} frame(s).",
                                    "{done} is the sentence before it, \"Done! N masks in M layer(s).\"",
                                    Json{{"done", done}, {"count", n_crop}});
                if (ctx) ctx->status(done);
            }
        }
    }
    // The close-up pass is over, or found nothing to follow: what the job stamped as owed
    // to it is paid, so a continue takes those frames for finished.
    if (options._run_crop_retrack) {
        // Each layer is settled in its own try, so one record that cannot be written does not hold
        // up the others. The lists are cleared afterwards in either case. This also runs when the
        // close-up pass was skipped, since a two-pass crop that is off owes nothing either.
        for (const auto& [layer_id, frames] : st._owed_stamped) {
            try {
                track_record::settle_owed(st.masks_base_dir / names::name("layer", layer_id), frames, st.start_frame);
            } catch (const std::system_error& e) {
                log().warning("track record for layer %d not settled after the close-up pass; those frames will be "
                              "walked again: %s",
                              layer_id, e.what());
            }
        }
        st._owed_stamped.clear();
        if (options._job_out) options._job_out->owed.clear();
    }
    if (ctx) ctx->status(done);
    // The job is done with its writes: its record is left empty, so a record that still
    // names frames marks a job that stopped before this point.
    if (options._run_crop_retrack && st._writes) {
        // An empty record is saved, not a null one: a null save makes a later load find no record,
        // while an empty one loads as a record that allows no write. A failure here is only
        // logged, because the masks are already made.
        try {
            const track_writes::TrackWrites done_with;
            track_writes::save(st._inflight_dir, &done_with, st.start_frame);
        } catch (const std::exception& e) {
            log().warning("the track's write record could not be emptied: %s", e.what());
        }
    }

    // Support data that could not be written costs a warning, not the track: the masks are already
    // in place.
    _unwritten = _write_support_manifests(st.masks_base_dir, visible_layers, st.run_id, true);
    if (!_unwritten.empty() && ctx)
        ctx->warn(tsy_text::tr("Track finished, but the tracker support data of {count} layer(s) could not be saved -- "
                               "Enhance will run without it. Track again to rebuild it.",
                               "Enhance is the Auto enhance step; the support data is what the tracker knows about its "
                               "doubts.",
                               Json{{"count", _unwritten.size()}}));

    // The sync and the bar's completion come before the verdict, which may throw. The masks that
    // were made are thus handed over even when the track then fails for other layers.
    if (_seg_res) _seg_res->sync(_server_masks, true);
    if (track_bar) track_bar->done_all(done);
    // A restart after a stop or a pass over left-out corrections is part of a larger
    // track, which answers for its layers as a whole.
    if (options._vram_rollover_count == 0 && !options._only_anchors) judge_found_nothing(!already_done.empty());
    // The count dates from lay_out_masks; the close-up pass reports its frames separately and does
    // not change it.
    return st.n_layer_masks;
}

}  // namespace tsy::masktrack
