// The ways out of a track call: the restart after the card ran short of memory, the
// cancellation, any other failure, and the clean-up that always runs last.
#include "backend/masktrack/track_call.h"

#include <exception>

#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/rollover.h"

namespace tsy::masktrack {

using detail::log;

progress::ProgressContext* TrackCall::exit_ctx() const { return st.ctx ? st.ctx : options.ctx; }

void TrackCall::commit_bounds_so_far() {
    options._carry_bounds = SegmentationMixin::_commit_layer_bounds(
        *options.session, st._layer_bbox_acc, st._layer_bbox_frames,
        {.streamed_frames_by_layer = st.streamed_frames_by_layer, .carry = options._carry_bounds});
}

void TrackCall::keep_partial_masks() {
    SegmentationMixin::_replay_failed_publishes(st.masks_base_dir, st._failed_publishes, st._members_by_layer,
                                                options.start_frame);
    // The frames of the run that stopped mark where each layer's checkpoint goes; before a
    // run streamed anything, those of the whole call.
    const auto& streamed =
        st.run_streamed_frames_by_layer.empty() ? st.streamed_frames_by_layer : st.run_streamed_frames_by_layer;
    service._save_partial_track_masks(
        st.masks_base_dir, visible_layers, *options.session,
        {.start_frame = options.start_frame,
         .ctx = exit_ctx(),
         .server_masks = _server_masks,
         .resolver = _seg_res.get(),
         .streamed_frames_by_layer = streamed,
         .track_direction = active_run ? active_run->direction : options.track_direction.value_or("bidirectional"),
         .local_prompts_root = st._local_prompts_root,
         .server_prompts_root = st._server_prompts_root,
         .flat_dir = st._inflight_dir,
         .stamp_keys_for = [this](std::int64_t oid) { return st._record_keys(oid); },
         .owed_of = st._close_up_owed_of()});
}

std::int64_t TrackCall::on_rollover(const detail::SAM3RolloverRequested& request) {
    try {
        return restart_after_stop(request.stop());
    } catch (...) {
        // A give-up, or a failure on the way to the restart, ends the track like every other
        // way out: the server drops the frames it kept for this job.
        SegmentationMixin::_release_kept_frames(tracker.get());
        throw;
    }
}

std::int64_t TrackCall::restart_after_stop(const Json& stop) {
    promptbench::Promptbench& session = *options.session;
    // Read before the save below adds this stop's own checkpoints.
    const std::set<detail::StopPoint> seen = detail::seen_stops(session._resume_checkpoints);
    session._vram_rollovers.push_back(stop);
    commit_bounds_so_far();
    keep_partial_masks();
    const std::int64_t applied = session.apply_resume_checkpoints(session._resume_checkpoints);
    const std::string direction = options.track_direction.value_or("bidirectional");
    const detail::RolloverVerdict verdict =
        detail::judge_rollover(stop, seen, applied, options._vram_rollover_count, direction);
    progress::ProgressContext* ctx = exit_ctx();

    if (verdict.give_up) {
        if (ctx)
            ctx->warn(tsy_text::tr("VRAM rollover stopped: {reason}. Partial masks are safe.",
                                   "A rollover restarts the tracker when the card's memory runs low; {reason} says "
                                   "why it could not.",
                                   {{"reason", verdict.reason}}));
        const std::string clip = ctx && !ctx->clip_name.empty() ? ctx->clip_name : std::string("SAM3");
        throw JobCancelledError(detail::rollover_cancel_text(clip, verdict.resume_frame));
    }

    if (ctx) ctx->status(std::string(progress_texts::CATCHING_BREATH));
    log().warning("SAM3 VRAM rollover %d: direction=%s resume=%s stop=%s", verdict.next_count,
                  verdict.stop_direction,
                  verdict.resume_frame ? std::to_string(*verdict.resume_frame) : std::string("None"),
                  values::str(stop));
    if (_seg_res) _seg_res->cleanup();
    std::shared_ptr<TrackJobOut> out = options._job_out ? options._job_out : std::make_shared<TrackJobOut>();
    for (const auto& [layer_id, frames] : unmade_frames()) out->unmade[layer_id].insert(frames.begin(), frames.end());
    out->owed = st._owed_stamped;

    // The received masks folder, not the working copy: the restart localises it again.
    const std::int64_t answer = service.track_segmentation_layers(TrackOptions{
        .session = options.session,
        .frames_dir = options.frames_dir,
        .masks_base_dir = _server_masks,
        .total_frames = options.total_frames,
        .ctx = exit_ctx(),
        .track_direction = direction,
        .track_mode = options.track_mode,
        .threshold = options.threshold,
        .start_frame = options.start_frame,
        .vram_guard_enabled = options.vram_guard_enabled,
        .vram_guard_min_free_gb = options.vram_guard_min_free_gb,
        .two_pass_crop = options.two_pass_crop,
        .shared_memory = options.shared_memory,
        .frame_margin = options.frame_margin,
        ._vram_rollover_count = verdict.next_count,
        ._carry_bounds = options._carry_bounds,
        ._carry_streamed = _job_streamed_frames(st.streamed_frames_by_layer, options._carry_streamed),
        ._carry_walks = keyframe_walks,
        ._run_crop_retrack = options._run_crop_retrack,
        ._only_anchors = options._only_anchors,
        ._job_out = out,
        ._job_streamed = options._job_streamed,
    });
    session._partial_track_stop.reset();
    return answer;
}

void TrackCall::on_cancelled() {
    SegmentationMixin::_release_kept_frames(tracker.get());
    // The cancellation leaves the call whatever happens here: what could not be kept
    // shows in the log only.
    try {
        commit_bounds_so_far();
        keep_partial_masks();
    } catch (const std::exception& e) {
        log().warning("Partial mask salvage after cancel failed: %s", e.what());
    }
}

void TrackCall::on_failure() {
    // Only an ordinary failure releases the kept frames; a stop of another kind leaves the
    // call through the clean-up alone.
    try {
        throw;
    } catch (const std::exception&) {
        SegmentationMixin::_release_kept_frames(tracker.get());
    } catch (...) {
    }
}

void TrackCall::cleanup() {
    if (_seg_res) _seg_res->cleanup();
}

}  // namespace tsy::masktrack
