// The per-object trimap run layer by layer: each layer's turn (frames beyond coverage, the
// skipped and covered layers, the plan of a layer with frames to compute), its pass (the
// host request, the records, publishing and follow-up), and the end of the run.
//
// Clean-ups never hide a failure on its way out: when a clean-up of a failed pass fails
// too, its failure is logged and the pass's own failure goes on.
#include <algorithm>
#include <exception>
#include <system_error>

#include "backend/alphaflow/beyond_frames.h"
#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/coverage.h"
#include "backend/alphaflow/crop_windows.h"
#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/trimap/layer_publish.h"
#include "backend/alphaflow/trimap/marks_leave.h"
#include "backend/alphaflow/mask_preprocess.h"
#include "backend/alphaflow/trimap/r_follow.h"
#include "backend/alphaflow/trimap/smoothing.h"
#include "backend/alphaflow/trimap/stale_positions.h"
#include "backend/alphaflow/trimap/trimap_run.h"
#include "backend/base/core/durable.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/alphaflow/trimap/refine_source.h"
#include "backend/alphaflow/result_age.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/base/core/held_folder.h"

namespace tsy::alphaflow::detail {

namespace {

std::string layer_folder(std::int64_t object_id) { return _names::name("layer", object_id); }

// Rethrowing is the way to reach the text inside an exception_ptr. The pointer must not be null,
// since rethrowing a null one is undefined.
std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Runs a clean-up while `failure` is already on its way out: its own failure is logged
// under `what`, never thrown.
template <class F>
void clean_up_beside(const char* what, const std::string& layer, F&& step) noexcept {
    try {
        step();
    } catch (...) {
        // The function is noexcept, so an exception from the logger or from building its text
        // would end the process; the inner catch swallows it.
        try {
            logger().warning("Layer %s: %s failed while an earlier failure was leaving: %s", layer, what,
                             what_of(std::current_exception()));
        } catch (...) {
        }
    }
}

// Names without a disk number are dropped, so the result may be shorter than the input and must
// not be indexed in step with it.
std::vector<DiskNumber> disks_of(const std::vector<std::string>& names) {
    std::vector<DiskNumber> out;
    for (const std::string& name : names)
        if (const auto disk = parse_disk_number(name)) out.push_back(*disk);
    return out;
}

}  // namespace

// --- the layer's turn ---------------------------------------------------------------------

void TrimapRun::layer_turn(std::size_t obj_idx, const CandidatePtr& cand, const std::optional<TrimapAnalysis>& rec) {
    // The turn ends early for a layer without a record and for one with nothing left to compute;
    // otherwise it fills a LayerPlan and hands it to layer_pass. Each of the three routes reports
    // its amount of work through _plan first, so the progress total also accounts for layers that
    // are skipped.
    promptbench::Layer& layer = *cand->layer;
    const std::int64_t id = layer.object_id;
    const PlateSize plate{h_img, w_img};
    ctx.check_cancel();
    // What the plan read of the layer's mattes counts only when it was read in the folder
    // checked: one moved aside and its name linked elsewhere fails the job, naming it.
    held_folder::check_in_place(cand->alpha_dir);

    // This runs before the test for an empty record, so a layer whose masks have all become empty
    // still loses its old results.
    if (options.follow_r) {
        // An earlier result beyond the masks still shows the object: it goes, and so does
        // what was made from it.
        const auto emptied = _empty_beyond_coverage(cand->alpha_dir, cand->beyond, {h_img, w_img});
        if (!emptied.empty()) {
            std::vector<DiskNumber> gone = disks_of(emptied);
            auto smoothed = service._smooth_layer(clip, session, layer, smoothing, gone, plate, &ctx);
            // When smoothing returns frames of its own, R is remade for those; otherwise it is
            // remade for the frames just emptied.
            if (!smoothed.empty()) gone = std::move(smoothed);
            _remake_r(clip, layer, gone, &ctx, lease);
        }
    }
    if (!rec) {
        logger().info("Object %d (%s): all masks empty, skipping", id, layer.name);
        // The reason is kept for end_of_run, which names these layers in a warning, or in the
        // error when no layer had masks.
        without_matte.push_back({.object_id = id, .name = layer.name, .why = _why_no_matte(cand->mask_dir)});
        _plan(obj_idx, 0, 0);
        return;
    }
    // Layers that turn out to be covered already are counted too, and the first of them may become
    // first_active, whose folder complete() uses for the clip's asset.
    ++with_masks;
    if (!first_active) first_active = cand->layer;

    LayerPlan plan;
    plan.obj_idx = obj_idx;
    plan.cand = cand;
    plan.alpha_dir = cand->alpha_dir;
    (void)tsy::held_folder::HeldFolder::make(plan.alpha_dir);
    plan.todo = rec->todo;

    if (plan.todo.empty()) {
        logger().info("Object %d (%s): already covered, skipping", id, layer.name);
        // With several stages a covered layer still owes the later ones. For 100 frames on disk
        // and 3 stages the amount is 100 * 2 = 200 units, and end_of_run opens a section of the
        // same size, so the two formulas have to change together.
        const std::int64_t after = stages > 1 ? cand->on_disk : 0;
        _plan(obj_idx, 0, after * (stages - 1));
        // The smoothing and follow-up of a covered layer wait until end_of_run.
        if (options.follow_r) follow_after.push_back(cand);
        return;
    }

    const auto n = static_cast<std::int64_t>(plan.todo.size());
    plan.per_frame = per_frame_by_layer.at(obj_idx);
    _plan(obj_idx, n, n * plan.per_frame);
    any_todo = true;

    for (Position p : plan.todo) {
        plan.names.push_back(input_names.at(p));
        plan.mask_names.push_back(rec->mask_names.at(p));
    }
    const MaskSummary sliced_masks = rec->summary.sliced(plan.todo);
    bar->section(static_cast<double>(n * plan.per_frame));

    // Built before the windows because _mark_windows below needs the marks, and layer_pass later
    // passes their folder, names and bases to the host.
    plan.marks = _trimap_marks_for_run(session, layer, *options.engine, plan.names, clip, plate,
                                       {.alpha_dir = plan.alpha_dir, .keep_base = options.keep_trimap_base});
    _keep_hand_areas(session, layer, *options.engine, plan.names, clip, plate, plan.alpha_dir);

    std::optional<std::map<Position, crop_window::CropWindow>> crop;
    if (refine_source::uses_layer_crop(keyed_masks.contains(id))) {
        const std::string label =
            tr("Layer {index}/{count} ({name})", "{index} of {count} is the layer's place in this run; {name} is the layer's name.",
               Json{{"index", static_cast<std::int64_t>(obj_idx) + 1}, {"count", n_active}, {"name", layer.name}});
        crop = _crop_windows_for(sliced_masks, plate,
                                 {.status = [this](const std::string& text) { ctx.status(text); },
                                  .label = label,
                                  .layer = &layer,
                                  .indices = _array_indices_for(plan.names, clip)});
    }
    // One slot per planned frame; an empty slot means that the frame has no window. A window whose
    // position lies outside the plan is ignored.
    plan.windows.assign(plan.names.size(), std::nullopt);
    if (crop && !crop->empty())
        for (const auto& [position, window] : *crop)
            if (position < plan.windows.size()) plan.windows[position] = window;
    if (options.local_margin && plan.marks) {
        // Unlike disks_of, this list keeps an empty entry for a name without a number, so it stays
        // aligned with the windows and the names.
        std::vector<std::optional<DiskNumber>> disks;
        for (const std::string& name : plan.names) disks.push_back(parse_disk_number(name));
        // The crop windows go in as input and the result takes their place, so this step has to
        // follow the one that fills them.
        plan.windows = _mark_windows(plan.windows, &*plan.marks, plate,
                                     {.margin_px = trimap_marks::local_margin_pixels(options.local_margin, plate),
                                      .label = layer.name,
                                      .alpha_dir = plan.alpha_dir,
                                      .disks = std::move(disks)});
    }

    logger().info("Object %d (%s): coverage frames [%d..%d], %d to compute", id, layer.name, rec->first, rec->last,
                  plan.names.size());
    const auto first_disk = parse_disk_number(input_names.at(rec->first));
    const auto last_disk = parse_disk_number(input_names.at(rec->last));
    // Without the covered range's disk numbers there is nothing to tell the operator.
    if (first_disk && last_disk)
        _warn_partial_coverage(&ctx, &layer,
                               {.requested = static_cast<std::int64_t>(input_names.size()),
                                .planned = n,
                                .first_disk = *first_disk,
                                .last_disk = *last_disk});
    logger().info("MEMatte layer %d/%d (%s)", obj_idx + 1, n_active, layer.name);
    ctx.status(tr(progress_texts::FINE_DETAIL, "status while a matting engine works on a layer"));

    plan.made_disks = disks_of(plan.names);
    // Without smoothing, R can be made while the host is still writing. With smoothing it has to
    // wait for the smoothed frames, so no follower is created here and follow_up makes one
    // afterwards.
    if (options.follow_r && smoothing == 0) {
        std::optional<std::pair<DiskNumber, DiskNumber>> expected;
        if (!plan.made_disks.empty())
            expected = std::pair{*std::min_element(plan.made_disks.begin(), plan.made_disks.end()),
                                 *std::max_element(plan.made_disks.begin(), plan.made_disks.end())};
        // The expected range is the lowest and highest disk number of the plan, whatever their
        // order: 1003, 1001, 1007 gives 1001 to 1007.
        plan.follower = _follow_r_for(clip, session, layer, *options.matte_mode, &ctx, {.expected = expected});
    } else if (!options.follow_r) {
        plan.follower = _carry_r_for(clip, session, layer, &ctx, lease, plan.made_disks, plan.alpha_dir);
    }
    // The fast frame route of follow_up returns before any smoothing, so no flow is started for
    // it.
    if (!options.follow_r && !_fast_frame(&ctx))
        service._start_flow_beside_run(clip, layer, published_smoothing(clip, layer), plan.made_disks, plate);

    bool streamed = false;
    // A follower is told of finished frames during the host run when it has not refused and reads
    // the very folder the host writes. Comparing canonical paths sees through links and relative
    // parts; if either path cannot be resolved, the frames are not streamed.
    if (plan.follower && !plan.follower->refusal) {
        std::error_code a, b;
        const fs::path mine = fs::weakly_canonical(fs::absolute(plan.alpha_dir), a);
        const fs::path its = fs::weakly_canonical(fs::absolute(plan.follower->mematte_dir), b);
        streamed = !a && !b && mine == its;
    }

    // The array has one entry per planned frame. When the indices are not known it is filled with
    // nulls, which keeps its length equal to the number of names.
    Json indices = Json::array();
    if (const auto known = _array_indices_for(plan.names, clip))
        for (std::int64_t i : *known) indices.push_back(i);
    else
        for (std::size_t i = 0; i < plan.names.size(); ++i) indices.push_back(nullptr);
    plan.pass_marks = std::make_unique<PassMarks>(ctx, Json(id), indices);
    plan.pass_marks->span();

    // The file times must be taken before the host writes anything; record_progress finds the new
    // frames by comparing against them.
    if (options.record_options) plan.before = result_age::folder_times(plan.alpha_dir);
    // The earlier progress record is read here because write_progress further down replaces it.
    const std::optional<Json> pending = run_settings::progress(plan.alpha_dir, *options.engine);
    const bool continuing = normalize_matte_mode(*options.matte_mode) == run_mode::CONTINUE;
    bool pending_matches = false;
    if (pending && pending->is_object() && !pending->empty() && options.record_options) {
        const Json recorded = pending->contains("options") ? (*pending)["options"] : Json::object();
        // Frames made with other options must not count as done for this run, so the earlier
        // record is taken over only when its recipe matches.
        pending_matches = _same_recipe(recorded, *options.record_options);
    }
    plan.requested.insert(plan.made_disks.begin(), plan.made_disks.end());
    // Continuing merges the interrupted run into this one. If that run asked for frames 1 to 10
    // and finished 1 to 4, and this plan holds 5 to 10, the new record again asks for 1 to 10 with
    // 1 to 4 done.
    if (continuing && pending_matches) {
        if (pending->contains("done") && (*pending)["done"].is_array())
            for (const Json& d : (*pending)["done"]) plan.recorded_done.insert(d.get<std::int64_t>());
        if (pending->contains("frames") && (*pending)["frames"].is_array())
            for (const Json& d : (*pending)["frames"]) plan.requested.insert(d.get<std::int64_t>());
    }
    // Written before the host starts, so that a run cut off halfway leaves a record for a later
    // continue to read.
    if (options.record_options)
        run_settings::write_progress(plan.alpha_dir, *options.engine, *options.record_options,
                                     {plan.recorded_done.begin(), plan.recorded_done.end()},
                                     {plan.requested.begin(), plan.requested.end()});

    plan.progress = _progress(plan.names);
    turn = {.marks = plan.pass_marks.get(), .streamed = streamed, .frames_done = {}};
    if (streamed) {
        auto follower = plan.follower;
        // The callback holds its own copy of the follower pointer, so it does not refer back to
        // the local plan.
        turn.frames_done = [follower](const std::vector<DiskNumber>& disks) { follower->frames_done(disks); };
    }
    // turn holds a raw pointer into plan.pass_marks. This guard is declared after plan and so is
    // destroyed before it, which clears the pointer while its target still exists, also when
    // layer_pass throws.
    struct Unturn {
        LayerTurn& turn;
        ~Unturn() { turn = {}; }
    } unturn{turn};
    layer_pass(plan);
}

// --- the layer's pass ---------------------------------------------------------------------

void TrimapRun::record_progress(LayerPlan& plan) {
    if (!options.record_options) return;
    // A frame counts as written when its file is new or its time differs from the one in
    // plan.before. A file with the same time as before the run was not touched by the host, so it
    // is not added to the done list even though it exists.
    const auto now = result_age::folder_times(plan.alpha_dir);
    std::vector<DiskNumber> written;
    for (DiskNumber disk : plan.made_disks) {
        const auto hit = now.find(disk);
        if (hit == now.end()) continue;
        const auto was = plan.before.find(disk);
        if (was == plan.before.end() || was->second != hit->second) {
            plan.recorded_done.insert(disk);
            written.push_back(disk);
        }
    }
    // Each new frame is recorded with the content of the mask (and hint) it was made from,
    // which is what a continue later holds the mask on disk against.
    Json made_from = Json::object();
    // With no new frames the sources stay an empty object, and both records below are still
    // written.
    if (!written.empty()) {
        made_from[result_age::source_key(plan.alpha_dir, plan.cand->mask_age_dir)] = result_age::folder_identities(plan.cand->mask_age_dir, written);
        if (plan.cand->hint_dir)
            made_from[result_age::source_key(plan.alpha_dir, *plan.cand->hint_dir)] = result_age::folder_identities(*plan.cand->hint_dir, written);
    }
    // Beside it, each new frame as written: a frame rewritten later by a run that keeps no
    // such record is no longer the one the record speaks of.
    run_settings::write_sources(plan.alpha_dir, *options.engine, made_from,
                                result_age::folder_identities(plan.alpha_dir, written));
    // The done list is written after the sources: if writing the sources throws, the new frames
    // are not listed as done without a note of what they were made from.
    run_settings::write_progress(plan.alpha_dir, *options.engine, *options.record_options,
                                 {plan.recorded_done.begin(), plan.recorded_done.end()},
                                 {plan.requested.begin(), plan.requested.end()});
}

// Sends the planned frames to the host, then records, publishes and follows up, in that order.
// Each stage has its own failure path, because what needs tidying changes as the pass goes on: the
// temporary marks until the host's work is recorded, the follower until follow_up takes over, and
// the timeline marks throughout.
void TrimapRun::layer_pass(LayerPlan& plan) {
    promptbench::Layer& layer = *plan.cand->layer;
    const std::string& name = layer.name;

    HostRunRequest request;
    request.ctx = &ctx;
    request.clip_name = clip.name;
    request.frames_dir = in_asset->path;
    request.frame_names = plan.names;
    request.masks_dir = plan.cand->mask_dir.string();
    request.mask_names = plan.mask_names;
    if (plan.cand->hint_dir) request.hint_dir = plan.cand->hint_dir->string();
    if (plan.marks) {
        if (plan.marks->folder) request.marks_dir = plan.marks->folder->string();
        Json names = Json::array();
        // A frame without marks is sent as null and not left out, so that mark_names keeps the
        // same indices as frame_names. The bases below follow the same rule.
        for (const auto& m : plan.marks->names) names.push_back(m ? Json(*m) : Json(nullptr));
        request.mark_names = std::move(names);
        if (plan.marks->bases) {
            Json bases = Json::array();
            for (const auto& b : *plan.marks->bases) bases.push_back(b ? Json(b->string()) : Json(nullptr));
            request.trimap_bases = std::move(bases);
        }
    }
    request.local_margin = options.local_margin;
    request.out_dir = plan.alpha_dir.string();
    request.plate_size = {h_img, w_img};
    std::vector<std::optional<crop_window::Window>> windows;
    // The windows are copied slot by slot, with empty ones kept, for the same alignment with the
    // frame names.
    for (const auto& w : plan.windows) windows.push_back(w ? std::optional<crop_window::Window>(*w) : std::nullopt);
    request.crop_windows = std::move(windows);
    request.engine = *options.engine_params;
    Json decode = Json::object();
    decode["as_float32"] = true;
    decode["gamma_correct_exr"] = in_asset->is_exr_sequence();
    decode["is_exr_sequence"] = in_asset->is_exr_sequence();
    decode["highlight_rolloff"] = *options.highlight_rolloff;
    request.decode = std::move(decode);
    request.mask_preprocess = _normalize_mask_preprocess(*options.mask_preprocess);
    request.progress = plan.progress;

    std::int64_t written = 0;
    try {
        // The returned count goes to the log; the progress bar and the records work from the plan
        // and from the files on disk.
        written = (*options.host_run)(request);
    } catch (...) {
        // The host's failure is the one that leaves; the clean-ups only log theirs.
        clean_up_beside("ending the timeline marks", name, [&] { plan.pass_marks->end(); });
        if (plan.follower) plan.follower->abandon();
        // Progress is recorded on failure too, so frames finished before the host stopped count as
        // done in a later continue. The timeline marks are ended first, and a failure in either
        // step is logged without replacing the host's own.
        clean_up_beside("rewriting the progress record", name, [&] { record_progress(plan); });
        if (plan.marks) plan.marks->discard();
        throw;
    }
    try {
        // After a successful host run a failing record is a failure of the pass, unlike in the
        // handler above where it is merely logged.
        record_progress(plan);
    } catch (...) {
        if (plan.marks) plan.marks->discard();
        clean_up_beside("ending the timeline marks", name, [&] { plan.pass_marks->end(); });
        if (plan.follower) plan.follower->abandon();
        throw;
    }
    // The host was the reader of the marks, so they can go before publishing starts.
    if (plan.marks) plan.marks->discard();

    try {
        logger().info("Object %d (%s): %d alpha frames written", layer.object_id, name, written);
        const auto n = static_cast<std::int64_t>(plan.todo.size());
        // frames_behind adds up over the layers of the run, while the bar position below is
        // relative to this layer's section.
        frames_behind += n;
        bar->set_in_section(static_cast<double>(n * frame_units), {.frame_current = frames_behind});
        if (stages == 1) ctx.status(tr(progress_texts::SAVING_RESULT, "status while a matting run saves a layer"));
        try {
            _publish_layer_alpha(*loc, layer, *options.engine, alpha_base);
        } catch (...) {
            // follow_up has not taken charge of the follower yet, so a failed publish has to
            // abandon it here.
            if (plan.follower) plan.follower->abandon();
            throw;
        }
        std::int64_t synced = 0;
        if (stages == 1) {
            // In a single-stage run publishing has its own share of the section. synced is the bar
            // position after it, and follow_up starts its own reports from there; with several
            // stages it stays 0.
            synced = n * (frame_units + MEMATTE_SYNC_UNITS);
            bar->set_in_section(static_cast<double>(synced), {.frame_current = frames_behind});
        }
        follow_up(plan, n, synced);
        if (stages == 1) bar->finish_section();
    } catch (...) {
        clean_up_beside("ending the timeline marks", name, [&] { plan.pass_marks->end(); });
        throw;
    }
    // The handler above ends the marks and rethrows, so this line is reached on success alone and
    // the marks are ended once on either route.
    plan.pass_marks->end();

    if (!options.record_options) return;
    try {
        // The settings are written last, after publishing and follow-up have succeeded. A
        // system_error here becomes a warning because the mattes are already in place; other
        // exceptions still fail the pass.
        run_settings::write(plan.alpha_dir, *options.engine, *options.record_options);
    } catch (const std::system_error& e) {
        ctx.warn(tr("{engine}: the run's settings were not recorded beside layer {layer} ({error})",
                    "{engine} is a model's name; {layer} a layer's name; {error} the error's own text.",
                    Json{{"engine", *options.label}, {"layer", name}, {"error", std::string(e.what())}}));
    }
}

// Picks one of four endings, and the order of the tests matters: a follower that ran beside the
// host is finished, a follow_r run smooths the layer and then makes R, a fast frame is published
// directly, and the remaining runs smooth with the published radius and remake R.
void TrimapRun::follow_up(LayerPlan& plan, std::int64_t n, std::int64_t synced) {
    promptbench::Layer& layer = *plan.cand->layer;
    const PlateSize plate{h_img, w_img};
    if (plan.follower) {
        _finish_follow(*plan.follower, layer, &ctx, _section_fraction(synced, n * MEMATTE_R_UNITS));
        return;
    }
    if (options.follow_r) {
        // Passing no disk list asks for the whole layer, where the published route below names the
        // frames just made. R is created after this call because it has to be built from the
        // smoothed frames.
        service._smooth_layer(clip, session, layer, smoothing, std::nullopt, plate, &ctx,
                              {.progress = _ticked(_stage_progress(n, 1), plan.pass_marks.get())});
        auto follower =
            _follow_r_for(clip, session, layer, *options.matte_mode, &ctx, {.temporal_smoothing = smoothing});
        _finish_follow(*follower, layer, &ctx, _ticked(_stage_progress(n, 2), plan.pass_marks.get()));
        bar->finish_section();
        return;
    }
    // Returns before the smoothing radius is even looked up, so a brush frame is published without
    // waiting for smoothing.
    if (_fast_frame(&ctx)) {
        service._publish_brush_frame(clip, layer, plan.made_disks, &ctx, lease);
        return;
    }
    // The radius comes from what is published for the layer, not from the run's own smoothing
    // value.
    const std::int64_t radius = published_smoothing(clip, layer);
    const auto [tail_smooth, tail_r] = tails.at(plan.obj_idx);
    Reporter smooth_report, r_report;
    // The two tails lie end to end after the published part. With n = 10, synced = 50, tail_smooth
    // = 2 and tail_r = 3, smoothing covers 50 to 70 and R covers 70 to 100. With several stages
    // both reporters stay empty.
    if (stages == 1) {
        const std::int64_t smooth_span = n * tail_smooth;
        smooth_report = _section_fraction(synced, smooth_span);
        r_report = _section_fraction(synced + smooth_span, n * tail_r);
    }
    std::shared_ptr<RFollower> behind;
    std::vector<DiskNumber> made = plan.made_disks;
    if (radius != 0) {
        // The follower is created before smoothing starts so that it can take frames as they are
        // finished. It may come back empty, in which case R is remade after smoothing.
        behind = service._r_behind_smoothing(clip, session, layer, radius, plan.made_disks, &ctx, lease);
        SmoothLayerOptions smooth{.progress = smooth_report, .frames_done = {}};
        if (behind) smooth.frames_done = [behind](const std::vector<DiskNumber>& d) { behind->frames_done(d); };
        try {
            auto smoothed = service._smooth_layer(clip, session, layer, radius, plan.made_disks, plate, &ctx, smooth);
            // Smoothing may return a different set of frames than the host made; R then has to be
            // remade for that set. An empty answer keeps the list of made frames.
            if (!smoothed.empty()) made = std::move(smoothed);
        } catch (...) {
            // A follower whose smoothing failed will get no more frames, so it is abandoned before
            // the failure goes on.
            if (behind) behind->abandon();
            throw;
        }
    }
    // With a radius of 0 there is no follower and made still equals the plan's frames, so R is
    // remade for exactly those.
    if (behind) _finish_follow(*behind, layer, &ctx, r_report);
    else _remake_r(clip, layer, made, &ctx, lease, r_report);
}

// --- the end of the run -------------------------------------------------------------------

std::int64_t TrimapRun::end_of_run() {
    const PlateSize plate{h_img, w_img};
    // This list is filled by layer_turn for covered layers of a follow_r run, so the loop does
    // nothing in other runs.
    for (const CandidatePtr& cand : follow_after) {
        const promptbench::Layer& layer = *cand->layer;
        const std::int64_t after = stages > 1 ? cand->on_disk : 0;
        bar->section(static_cast<double>(after * (stages - 1)));
        // The smoothing is given no disk list, as in follow_up, and R is made after it for the
        // same reason. With smoothing 0 the R step starts directly from the present mattes.
        if (smoothing != 0)
            service._smooth_layer(clip, session, layer, smoothing, std::nullopt, plate, &ctx,
                                  {.progress = _stage_progress(after, 1, -after)});
        auto follower =
            _follow_r_for(clip, session, layer, *options.matte_mode, &ctx, {.temporal_smoothing = smoothing});
        // With no work counted for the layer there is no section to move, so an empty reporter is
        // passed.
        _finish_follow(*follower, layer, &ctx, after != 0 ? _stage_progress(after, 2, -after) : Reporter{});
        bar->finish_section();
        if (options.record_options)
            run_settings::write(alpha_server / layer_folder(layer.object_id), *options.engine, *options.record_options);
    }

    const std::string& label = *options.label;
    const std::string relative = _cp::alpha_subdir(*options.engine);
    // Every layer asked for has its matte (made now or already there) or is named here: a
    // run that made none fails, one that made some warns of the others.
    if (with_masks == 0) {
        // Two failures are told apart: no layer was even noted as lacking a matte, or layers were
        // looked at and each one is named with its reason.
        if (without_matte.empty()) throw _no_masks_error(label, masks_dir);
        // Results emptied beyond the masks reach the clip before the failure does.
        if (options.follow_r) loc->sync(relative);
        throw _nothing_matted_error(label, without_matte);
    }
    if (!without_matte.empty()) ctx.warn(_nothing_matted_warning(label, without_matte));
    if (!any_todo) {
        const bool unchanged =
            options.keep_trimap_base && std::any_of(candidates.begin(), candidates.end(), [](const CandidatePtr& c) {
                // A candidate without an unchanged count is treated as zero, so one layer with a
                // positive count is enough for the "nothing changed" message.
                return c->unchanged.value_or(0) != 0;
            });
        if (unchanged) {
            last_status = tr(progress_texts::NOTHING_CHANGED, "status of a recompute whose trimaps all stayed as they were");
            logger().info("Per-object %s: trimap unchanged on every frame of the run", label);
        } else {
            last_status = progress_texts::nothing_to_continue(REDO_HINT);
            logger().info("Per-object %s: all layers already covered", label);
        }
        // Nothing was computed, so the result is not synced here and completes is not set;
        // last_status carries the explanation instead.
        return 0;
    }
    loc->sync(relative);
    // Set after the sync, so a sync that throws leaves the run not marked as complete.
    completes = true;
    return with_masks;
}

// Needs first_active to be set. end_of_run marks the run as complete only when with_masks is above
// zero, and layer_turn sets first_active at the first such count.
std::int64_t TrimapRun::complete() {
    const std::string& label = *options.label;
    // The clip holds a single asset, so it points at the folder of the first layer that had masks,
    // even if that layer was already covered.
    const fs::path asset_dir = alpha_server / layer_folder(first_active->object_id);
    shotmemo::ClipAsset asset(asset_dir.string(), shotmemo::ASSET_SEQUENCE);
    const std::string& attr = *options.asset_attr;
    // The name must match one of the three fields. An unknown one throws before the state
    // transition, so the clip is not moved to READY without an asset.
    if (attr == "mematte_asset") clip.mematte_asset = asset;
    else if (attr == "vuro_vared_asset") clip.vuro_vared_asset = asset;
    else if (attr == "legacy_alpha_asset") clip.legacy_alpha_asset = asset;
    else throw ValueError("Clip '" + clip.name + "' has no asset field '" + attr + "'");
    try {
        // A refused transition is reported as a warning and the count is still returned, because
        // the mattes have been made and synced by then.
        clip.transition_to(shotmemo::Shotmemo::READY);
    } catch (const std::exception& e) {
        ctx.warn(tr("State transition after per-object {engine}: {error}",
                    "{engine} is a model's name; {error} the error's own text.",
                    Json{{"engine", label}, {"error", std::string(e.what())}}));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    logger().info("Per-object %s complete for '%s': %d objects in %.1fs", label, clip.name, with_masks, elapsed);
    return with_masks;
}

}  // namespace tsy::alphaflow::detail
