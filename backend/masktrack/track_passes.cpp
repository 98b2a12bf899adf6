// The pass loop of a track call: one video session per planned pass. Each pass opens its
// session over its window, lets its layers in while the card holds their objects, seeds
// every taking-part object with its prompt steps, propagates range by range while the
// streamed masks are published, and closes its session however its body ended.
#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/masktrack/sam3_session_budget.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/sam3_batch_planner.h"
#include "backend/base/mattes/sam3_prompt_plan.h"
#include "backend/masktrack/pass_rules.h"
#include "backend/masktrack/track_call.h"
#include "backend/masktrack/track_helpers.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::masktrack {

using detail::int_list;
using detail::log;
using detail::none_or;

namespace {

namespace pb = promptbench;
namespace budget = sam3_session_budget;

// Bytes per GB as the split's log line prints it, so a need of 1610612736 bytes shows as 1.50.
constexpr double GIB = 1073741824.0;

// "1013-1024, 1030": the disk numbers of `frames` in runs.
std::string disk_runs(const TrackRunState& st, const std::set<std::int64_t>& frames) {
    // The set is ascending, so a run grows for as long as the next frame is exactly one more than
    // the last. The inner loop moves the outer iterator, which is why the outer loop has no step
    // of its own. If index 0 is disk frame 1001, {12, 13, 14, 17} gives "1013-1015, 1018"; an
    // empty set gives an empty text.
    std::string out;
    for (auto it = frames.begin(); it != frames.end();) {
        const std::int64_t first = *it;
        std::int64_t last = first;
        for (++it; it != frames.end() && *it == last + 1; ++it) last = *it;
        out += (out.empty() ? "" : ", ") + std::to_string(st._disk(first));
        if (last != first) out += "-" + std::to_string(st._disk(last));
    }
    return out;
}

// Warns of the frames of `walked` (the frames the server says a propagation walked) that
// no mask arrived for: they are not stamped as walked, so a continue tracks them.
void warn_frames_not_sent(TrackRunState& state, const std::set<std::int64_t>& walked) {
    // A frame leaves the set as soon as one layer received a mask for it. With {5, 6, 7} walked,
    // layer 1 served on 5 and layer 2 on 6, only 7 is reported, although neither layer got both 5
    // and 6. Gaps of a single layer are left to the stamping, which looks at the streamed frames
    // per layer.
    std::set<std::int64_t> missing = walked;
    for (const auto& [layer_id, frames] : state.run_streamed_frames_by_layer)
        for (const std::int64_t f : frames) missing.erase(f);
    if (missing.empty()) return;
    log().warning("the segmentation server answered for frames %s but sent no mask for %s", disk_runs(state, walked),
                  disk_runs(state, missing));
    state._warn(tsy_text::tr(
        "The segmentation server sent no masks for frames {frames}: they stay untracked, and the next track makes them.",
        "{frames} lists frame numbers and ranges of them.", Json{{"frames", disk_runs(state, missing)}}));
}

constexpr const char* PASS_LABEL_NOTE = "{pass_label} is \"Pass 1/2\" or \"Pass 1/2 (forward 1001-1100)\".";
constexpr const char* OBJECT_TAG_NOTE =
    "{name} is a layer's name; {tag} is empty or \" (object N)\" when the layer tracks several objects.";

// Log form of the id map, in ascending key order: {3: 7, 4: 7} means tracker objects 3 and 4 both
// belong to layer 7. The doubled braces in the format print literal ones, so an empty map reads
// "{}".
std::string id_map_text(const std::map<std::int64_t, std::int64_t>& ids) {
    std::vector<std::string> parts;
    for (const auto& [from, to] : ids) parts.push_back(fmt::format("{}: {}", from, to));
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

}  // namespace

// The bar held in the shared state wins over the call's own. Both may be missing, so each caller
// tests the result for null before using it.
progress::ProgressBar* TrackCall::pass_bar() const { return st.track_bar ? st.track_bar : bar.get(); }

// ---- the loop head ----------------------------------------------------------------------------

void TrackCall::run_passes() {
    // Cleared once per call and not per pass, so what is noted here carries over from one pass to
    // the next.
    st.reconciled_layers.clear();
    // The plan may grow while it is walked: newborn objects get passes of their own at each
    // head, a split inserts a pass after the current one. The length is read anew each time.
    for (std::size_t next = 0;; ++next) {
        // This must come before the end test. Newborns found in the last planned pass lengthen the
        // plan here, and the loop goes on instead of breaking. n_runs is refreshed at the same
        // time because the "Pass 1/2" labels are built from it.
        if (st._plan_newborns() != 0) st.n_runs = st.runs.size();
        if (next >= st.runs.size()) break;
        st.run_idx = next;
        start_run();
        materialize_anchors();
        open_session();
        // The error is held back, not handled: the session has to be closed first, and close_run
        // throws it again afterwards. The three steps before this point run outside the try, so a
        // failure in them leaves the loop without close_run.
        std::exception_ptr body_error;
        try {
            run_body();
        } catch (...) {
            body_error = std::current_exception();
        }
        // A rethrow from here ends the whole loop, so no later pass starts after a failed,
        // cancelled or stopped one.
        close_run(body_error);
    }
}

// ---- run start and keyframe anchors -------------------------------------------------------------

void TrackCall::start_run() {
    // The pass is copied out of the plan. st.runs, st.run and active_run each hold their own copy,
    // so a change to the pass has to be written to all three, as split_run_at does.
    st.run = st.runs.at(st.run_idx);
    active_run = st.run;
    // These three collect what one pass streamed, published and walked, and close_run stamps the
    // track records from them. Leftovers of the previous pass would be stamped a second time under
    // this one.
    st.run_streamed_frames_by_layer.clear();
    st.run_published.clear();
    st.run_walked.clear();
    // The working list of the pass; a split by card memory later shortens it to the layers that
    // stay.
    st.batch_layers = st.run->layers;
    st.seg_start = st.run->start;
    st.seg_end = st.run->end;
    // The whole window is one range, both ends included. propagate_ranges makes one tracker call
    // per entry.
    st.run_ranges = {{st.seg_start, st.seg_end}};
    st.run_direction = st.run->direction;
    // A bidirectional pass leaves both flags false, and they go to the tracker in that form.
    _forward_only = st.run_direction == "forward";
    _backward_only = st.run_direction == "backward";
    // run_idx counts from 0 and the label from 1: index 0 of 2 passes reads "Pass 1/2".
    batch_label = detail::pass_label(st.run_idx + 1, st.n_runs, st.run_direction, st._disk(st.seg_start),
                                     st._disk(st.seg_end));
    st.ctx->status(std::string(progress_texts::FOLLOWING_OBJECT));
    // Propagation progress starts at this offset in the bar's section. With 0, the section is
    // exactly the pass's own work, and propagate_ranges begins counting at its left edge.
    st._first_pass_work = 0;
    st.batch_work = st._first_pass_work + st.pass_work();
    if (auto* b = pass_bar()) b->section(static_cast<double>(st.batch_work));
    st.ctx->status(tsy_text::tr("{pass_label}: materializing keyframe anchors", PASS_LABEL_NOTE,
                                Json{{"pass_label", batch_label}}));
}

// Works on the primary object of each layer only, and on its keyframes inside the window that
// carry a prompt. It runs before the session is opened, and seed_object builds the prompt steps
// later, so those steps come from the keyframes as they stand after this.
void TrackCall::materialize_anchors() {
    for (const pb::LayerPtr& layer : st.batch_layers) {
        const std::optional<std::int64_t> primary_oid = st.session->primary_obj_id(layer);
        if (!primary_oid) continue;
        pb::ObjectPtr* found = st.session->objects.get(*primary_oid);
        // Two tests for two cases: the id is not in the table, or the table holds a null object
        // for it. Either way the layer is passed over without a warning here.
        if (!found || !*found) continue;
        const pb::ObjectPtr primary_meta = *found;
        // The helper may add keyframes to the instances it splits; walk the keys as they
        // stand now.
        const std::vector<std::pair<std::int64_t, pb::KeyframePtr>> keyframes(primary_meta->keyframes.begin(),
                                                                               primary_meta->keyframes.end());
        for (const auto& [kf_idx, kf] : keyframes) {
            if (!kf || kf_idx < st.seg_start || kf_idx > st.seg_end) continue;
            if (kf->prompt.is_empty()) continue;
            // Resume checkpoints are left as they are unless this track is set to seed from them.
            if (!st._resume_keys_seed && kf->is_resume_checkpoint) continue;
            // A snapshot from before the helper runs. Comparing it with the keyframe afterwards
            // limits the signal to keyframes that really changed.
            const Json stored = kf->to_dict();
            st._materialize_anchor_for_kf(*layer, *primary_oid, *primary_meta, kf_idx, *kf, batch_label);
            // The pass stamps its masks with the keyframe as it stands now: it reaches the
            // project first, or a track killed before its end leaves masks whose keyframe the
            // project does not hold, and the next track makes them all again.
            if (kf->to_dict() != stored) st.session->notifier->keyframe_made_over.emit(*primary_oid, kf_idx);
        }
    }
}

// ---- the video session ------------------------------------------------------------------------

void TrackCall::open_session() {
    // Both ends count: a window of 0-99 is 100 frames.
    const std::int64_t n_frames = st.seg_end - st.seg_start + 1;
    // The first pass of a call loads the model; every later one finds it on the card.
    const bool model_resident = st.run_idx > 0;
    // A prefix test, so "cuda" and "cuda:1" both ask the budget while "cpu" never offloads.
    _offload = service._device.get().rfind("cuda", 0) == 0 ? budget::needs_frame_offload(n_frames, model_resident)
                                                            : false;
    log().info("SAM3 session %d-%d (%d frames): frames on %s (%d frame(s) fit)", st.seg_start, st.seg_end, n_frames,
               _offload ? "host RAM" : "GPU", budget::max_session_frames(model_resident));
    _trim_safe = detail::sam3_trim_is_safe_for_batch(*st.session, st.batch_layers, st.seg_start, st.seg_end,
                                                     st.run_direction);
    // The last cancel check before a session exists. A cancellation thrown here leaves no session
    // behind that would need closing.
    st.ctx->check_cancel();
    st.ctx->status(std::string(progress_texts::SHOWING_KEYFRAMES));

    const detail::ChildWords words = detail::child_words(*st.ctx);
    clients::TrackerCallbacks callbacks;
    callbacks.on_progress = words.on_progress;
    callbacks.on_status = words.on_status;
    // another_pass_follows is sent as true for each pass, the last one included, because the plan
    // can still grow through a split or newborn objects. Whether the pass was the last is decided
    // only in close_run, through cleanup_subset. An unset frame margin is sent as null.
    const Json params{{"offload_video_to_cpu", _offload},
                      {"frame_range", Json::array({st.seg_start, st.seg_end})},
                      {"trim_past_non_cond_mem", _trim_safe},
                      {"subset_root", detail::subset_root_for(st.masks_base_dir).string()},
                      {"another_pass_follows", true},
                      {"frames_key", detail::kept_frames_key(st.frames_dir)},
                      {"shared_memory", options.shared_memory},
                      {"frame_margin", options.frame_margin ? Json(*options.frame_margin) : Json(nullptr)}};
    const Json result = tracker->start_video_session(st.frames_dir, params, callbacks);
    // The id is kept as text whatever type the server answers with. Prompts, propagation and the
    // close all address the session by it.
    const Json& sid = result.at("session_id");
    vid_sid = sid.is_string() ? sid.get<std::string>() : values::str(sid);
}

// ---- the protected body: card budget, split, admission ---------------------------------------------

void TrackCall::run_body() {
    st.ctx->status(std::string(progress_texts::SHOWING_KEYFRAMES));
    // The lists and the object budget belong to one session. A frame or reading left from the
    // previous pass would otherwise steer this pass's propagation anchor, its kept frames or the
    // decision whether another object fits.
    st.prompted_in_batch.clear();
    st.prompt_frames_in_batch.clear();
    approved_frames_in_batch.clear();
    st.ridden_newborns.clear();
    object_budget = budget::ObjectBudget();

    // A copy, because split_run_at replaces st.batch_layers with the shorter kept list while this
    // loop is still inside its body. The positions handed to it refer to the full list.
    const std::vector<pb::LayerPtr> layers = st.batch_layers;
    for (std::size_t pos = 0; pos < layers.size(); ++pos) {
        st.layer = layers[pos];
        // The first layer that takes prompts in a session is always let in.
        bool fits = true;
        if (!st.prompted_in_batch.empty()) {
            try {
                fits = detail::next_object_fits(*tracker, object_budget);
            } catch (...) {
                // When the job is being cancelled, the failed budget query is most likely a result
                // of that, so the cancellation is thrown in its place. Otherwise the original
                // error goes on.
                if (st.ctx->is_cancelled()) st.ctx->check_cancel();
                throw;
            }
        }
        if (!fits) {
            // The layer at pos and those after it wait for the next pass. The break ends admission
            // only: the layers already let in are still propagated below.
            split_run_at(pos);
            break;
        }
        admit_layer();
    }
    // Without an accepted prompt the body ends normally, not with an error. The session is still
    // closed and the loop goes on to the next pass.
    if (!prepare_propagation()) return;
    propagate_ranges();
}

// Cuts the current pass in two. With layers A, B, C, D and pos 2, C and D are deferred, and their
// pass is placed directly after the current one, so it runs next. pos is never 0 here, since a
// split is considered only once a layer has taken prompts.
void TrackCall::split_run_at(std::size_t pos) {
    st._deferred.assign(st.batch_layers.begin() + static_cast<std::ptrdiff_t>(pos), st.batch_layers.end());
    const detail::RunSplit split = detail::split_run(*st.run, st.batch_layers, pos, st._deferred_oids());
    // Inserting behind run_idx leaves that index pointing at the current pass, which is then
    // overwritten with its kept half.
    st.runs.insert(st.runs.begin() + static_cast<std::ptrdiff_t>(st.run_idx) + 1, split.deferred);
    st.runs[st.run_idx] = split.kept;
    // The other copies of the pass follow the plan; without this, propagation would still note
    // record keys for layers that were moved away.
    st.run = split.kept;
    active_run = st.run;
    st.batch_layers = split.kept.layers;
    st.n_runs = st.runs.size();
    // The deferred layers need a walk of their own, so the bar's total grows by the work of this
    // pass.
    if (auto* b = pass_bar()) b->set_total(b->total() + st.batch_work);
    // Only the log line uses the figure; an unknown need is printed as 0.00.
    const std::int64_t needed = object_budget.needed_bytes().value_or(0);
    st.ctx->status(progress_texts::card_holds(static_cast<std::int64_t>(st.prompted_in_batch.size()),
                                              static_cast<std::int64_t>(st._deferred.size())));
    std::vector<std::int64_t> deferred_ids;
    for (const pb::LayerPtr& l : st._deferred) deferred_ids.push_back(l->object_id);
    log().info(
        "SAM3 pass %d split by card memory: %d object(s) registered, the next needs %.2f GB free; %d layer(s) moved "
        "to a pass of their own: %s",
        static_cast<int>(st.run_idx + 1), object_budget.measured(), static_cast<double>(needed) / GIB,
        static_cast<int>(st._deferred.size()), sam3_batch_planner::describe_batches({deferred_ids}));
}

// Decides whether the layer can start a track in this window and seeds its objects if so. A layer
// that cannot is warned about and skipped; the pass goes on with the others. It counts as prompted
// only when at least one prompt of one of its objects was accepted, and run_body and
// prepare_propagation both rely on that list.
void TrackCall::admit_layer() {
    const pb::Layer& layer = *st.layer;
    // send_prompts raises this flag on the first accepted prompt, so it has to start false for
    // each layer.
    layer_prompted = false;
    st.instances.clear();
    const std::vector<pb::ObjectPtr> all = st.session->layer_instances(layer);
    for (const pb::ObjectPtr& meta : all)
        if (meta && st._takes_part(*meta)) st.instances.push_back(meta);
    st.note_riding_newborns();
    st.record_members(layer);

    if (st.instances.empty()) {
        st._warn(tsy_text::tr("Layer '{name}' has no tracker object; skipping prompts", "", Json{{"name", layer.name}}));
        return;
    }
    // Two views of the same keyframes: this set holds frame indices inside the window, while
    // known_frames holds disk numbers from the whole clip, for the warning that tells the user
    // where keyframes do exist. Empty prompts count in neither.
    std::set<std::int64_t> keyframes_in_range;
    std::set<std::int64_t> oids;
    std::set<std::int64_t> known_frames;
    for (const pb::ObjectPtr& meta : st.instances) {
        oids.insert(meta->sam3_obj_id);
        for (const auto& [frame, kf] : meta->keyframes) {
            if (!kf || kf->prompt.is_empty()) continue;
            known_frames.insert(st._disk(frame));
            if (frame >= st.seg_start && frame <= st.seg_end) keyframes_in_range.insert(frame);
        }
    }
    // Having keyframes in the window is not enough; one of them must be able to start a track. For
    // a window of 0-99, a key on 40 with pins alone gets the pins message, and a layer whose only
    // key is on 150 gets the missing anchor message.
    const bool has_anchor = !st._continue_start_frames(layer, st.seg_start, st.seg_end, oids).empty();
    if (!has_anchor) {
        if (!keyframes_in_range.empty()) {
            st._warn(tsy_text::tr(
                "Layer '{name}': the keyframes in frames {start}-{end} carry only pins, and pins alone cannot start a "
                "track. Add a text prompt, draw a box, or import a mask on one of them, then press Track again.",
                "", Json{{"name", layer.name}, {"start", st._disk(st.seg_start)}, {"end", st._disk(st.seg_end)}}));
            log().warning("skip pins-only layer=%d (no text/mask anchor)", layer.object_id);
        } else {
            st._warn(track_anchor_missing_message(layer.name, st._disk(st.seg_start), st._disk(st.seg_end),
                                                  {known_frames.begin(), known_frames.end()}));
            log().warning("skip layer=%d: no keyframe inside %d-%d", layer.object_id, st.seg_start, st.seg_end);
        }
        return;
    }
    st.ctx->status(std::string(progress_texts::SHOWING_KEYFRAMES));
    // A pass planned around a fixed anchor frame accepts an object only through a prompt on
    // exactly that frame; seed_object reads the flag for this.
    _needs_anchor = st.run->anchor.has_value();
    // The loop runs over a copy, so a change to st.instances during seeding cannot invalidate it.
    const std::vector<pb::ObjectPtr> taking = st.instances;
    for (const pb::ObjectPtr& meta : taking) seed_object(meta);
    if (layer_prompted) st.prompted_in_batch.push_back(layer.object_id);
}

// ---- founders and prompts ---------------------------------------------------------------------

void TrackCall::seed_object(const pb::ObjectPtr& meta) {
    // Builds the object's prompt steps, picks the one that founds it in this pass, and sends them
    // all only if that founding step can be sent. Otherwise nothing is sent for the object and the
    // user is told which keyframe to mend.
    const pb::Layer& layer = *st.layer;
    const std::int64_t obj_id = meta->sam3_obj_id;
    // Counts all instances of the layer, not just those taking part, so the object number appears
    // as soon as the layer has a second object, even if only one is tracked in this pass.
    const std::string tag =
        st.session->layer_instances(layer).size() < 2
            ? std::string()
            : tsy_text::tr(" (object {id})", "Follows a layer's name when the layer tracks several objects.",
                           Json{{"id", obj_id}});
    // An output of the step builder, keyed by frame. It is read only after collect() has gone
    // through all the steps.
    auto founders = std::make_shared<std::map<std::int64_t, bool>>();
    const std::vector<Json> steps = st._prompt_args_for_instance(st.layer, obj_id, meta,
                                                                 {.window_start = st.seg_start,
                                                                  .window_end = st.seg_end,
                                                                  .anchor_frame = st.run->anchor,
                                                                  .direction = st.run_direction,
                                                                  .founders = founders})
                                        .collect();

    // Points into steps, which therefore has to outlive it. With steps on 10, 40 and 70, a planned
    // anchor of 40 picks the second, and no planned anchor picks 10. A planned anchor of 50 finds
    // none, and the object is left out although it has other prompts.
    const Json* anchor_step = nullptr;
    if (_needs_anchor) {
        for (const Json& step : steps)
            if (values::to_int(step.at("frame_index")) == *st.run->anchor) {
                anchor_step = &step;
                break;
            }
    } else if (!steps.empty()) {
        anchor_step = &steps.front();
    }
    // A frame missing from the map counts as no claim.
    bool claim_founds = false;
    if (anchor_step) {
        auto it = founders->find(values::to_int(anchor_step->at("frame_index")));
        claim_founds = it != founders->end() && it->second;
    }
    // Either is enough: the step carries conditioning of its own, or the builder marked its frame
    // as founding the object.
    bool sendable = false;
    if (anchor_step) {
        const bool conditions = sam3_prompt_plan::conditioning_of(*anchor_step).has_value();
        sendable = conditions || claim_founds;
    }
    if (sendable) {
        send_prompts(meta, steps, *anchor_step, tag);
        return;
    }

    // Chooses the warning. A planned anchor is named even when no step was built on it; without
    // one, the first step's frame is named. Only when there are no steps at all does the message
    // speak of the whole window.
    std::optional<std::int64_t> founder_frame;
    if (_needs_anchor)
        founder_frame = *st.run->anchor;
    else if (anchor_step)
        founder_frame = values::to_int(anchor_step->at("frame_index"));
    if (founder_frame) {
        st._warn(tsy_text::tr(
            "Layer '{name}'{tag}: the keyframe on frame {frame} this pass starts from has no phrase, box or mask the "
            "tracker can be sent (its mask file may be gone), so the object was left out of the pass. Fix or delete "
            "that keyframe, then press Track again.",
            OBJECT_TAG_NOTE, Json{{"name", layer.name}, {"tag", tag}, {"frame", st._disk(*founder_frame)}}));
    } else {
        st._warn(tsy_text::tr(
            "Layer '{name}'{tag}: none of its keyframes in frames {start}-{end} builds to a phrase, box or mask the "
            "tracker can be sent (a mask file may be gone), so the object was left out of the pass. Fix or delete "
            "those keyframes, then press Track again.",
            OBJECT_TAG_NOTE,
            Json{{"name", layer.name}, {"tag", tag}, {"start", st._disk(st.seg_start)}, {"end", st._disk(st.seg_end)}}));
    }
    log().warning("track: layer=%d obj=%d has no sendable founder (frame %s); object left out of pass %d (%s %d-%d)",
                  layer.object_id, obj_id, none_or(founder_frame), static_cast<int>(st.run_idx), st.run_direction,
                  st.seg_start, st.seg_end);
}

// Sends the steps in order and treats failures by frame. With steps on 10, 40 and 70 and 10 as the
// founder, a refusal of 40 costs that prompt alone and 70 is still sent. A refusal of 10 ends the
// loop, because the later prompts would have no founded object to refine.
void TrackCall::send_prompts(const pb::ObjectPtr& meta, const std::vector<Json>& steps, const Json& anchor_step,
                             const std::string& tag) {
    const pb::Layer& layer = *st.layer;
    const std::int64_t obj_id = meta->sam3_obj_id;
    const std::int64_t founding_frame = values::to_int(anchor_step.at("frame_index"));
    // One entry per accepted prompt; an answer without a memory reading is kept as none.
    std::vector<std::optional<budget::PromptVram>> object_vram;
    for (const Json& args : steps) {
        const std::int64_t kf_idx = values::to_int(args.at("frame_index"));
        // Outside the try, so a cancellation noticed here is not reported as a failed prompt.
        st.ctx->check_cancel();
        try {
            Json params{{"session_id", vid_sid}};
            for (const auto& [key, value] : args.items()) params[key] = value;
            const Json resp = tracker->add_prompt(params);
            object_vram.push_back(budget::PromptVram::from_response(resp));
            // Set only after the tracker has accepted the prompt. A refused frame therefore never
            // enters the list the propagation anchor is chosen from.
            layer_prompted = true;
            st.prompt_frames_in_batch.push_back(kf_idx);
            const pb::KeyframePtr* found = meta->keyframes.get(kf_idx);
            const pb::KeyframePtr anchor_kf = found ? *found : nullptr;
            // True only when a keyframe exists on the frame and it is not a resume checkpoint left
            // by an earlier track.
            const bool authored = anchor_kf && !anchor_kf->is_resume_checkpoint;
            auto mask = args.find("mask_path");
            const bool has_mask = mask != args.end() && values::truthy(*mask);
            // Authored corrective keyframes sent with a mask are passed to propagation as
            // keep_cond_frames.
            if (authored && has_mask && anchor_kf->is_corrective) approved_frames_in_batch.insert(kf_idx);
            // Notes for the layer the window and the authored keyframe it was walked from, as
            // [start, end, keyframe]. Passes anchored on a resume checkpoint, or without a planned
            // anchor, add nothing.
            if (authored && st.run->anchor && kf_idx == *st.run->anchor)
                keyframe_walks[layer.object_id].push_back(Json::array({st.seg_start, st.seg_end, kf_idx}));
            // The id the tracker reports is authoritative and overwrites an older entry. Without
            // one, the object's own id is used, but only if nothing is mapped to it yet.
            if (resp.is_object() && !resp.empty() && resp.contains("obj_id"))
                sam3_to_layer[values::to_int(resp["obj_id"])] = layer.object_id;
            else
                sam3_to_layer.try_emplace(obj_id, layer.object_id);
        } catch (const clients::SessionLostError&) {
            throw;  // the server died: no later prompt or pass of this session can run
        } catch (const std::exception& error) {
            if (st.ctx->is_cancelled()) st.ctx->check_cancel();
            st._warn(tsy_text::tr("Prompt failed for layer '{name}' obj_id {id} frame {frame}: {error}",
                                  "{id} is the tracker's number of the object; {error} the error's own text.",
                                  Json{{"name", layer.name},
                                       {"id", obj_id},
                                       {"frame", st._disk(kf_idx)},
                                       {"error", std::string(error.what())}}));
            if (kf_idx == founding_frame) {
                st._warn(tsy_text::tr(
                    "Layer '{name}'{tag}: the tracker refused the keyframe on frame {frame} this pass founds the object "
                    "from, so the object was left out of the pass and its other prompts in {start}-{end} were not "
                    "sent. Check that keyframe, then press Track again.",
                    OBJECT_TAG_NOTE,
                    Json{{"name", layer.name},
                         {"tag", tag},
                         {"frame", st._disk(kf_idx)},
                         {"start", st._disk(st.seg_start)},
                         {"end", st._disk(st.seg_end)}}));
                log().warning("track: SAM3 refused founder frame %d for layer=%d obj=%d; object left out of pass %d",
                              kf_idx, layer.object_id, obj_id, static_cast<int>(st.run_idx));
                // Leaves the loop, not the method: the readings gathered so far still reach the
                // budget below.
                break;
            }
        }
    }
    // Reported once per object, after its last prompt. run_body asks this budget before it lets
    // the next layer in, so skipping the report would make that decision on old figures.
    object_budget.observe_object(object_vram);
    // Holds the current object's readings only, with the missing ones left out.
    st._read.clear();
    for (const auto& reading : object_vram)
        if (reading) st._read.push_back(*reading);
    st.log_object_peak(obj_id);
}

// ---- propagation ------------------------------------------------------------------------------

bool TrackCall::prepare_propagation() {
    log().info("SAM3 obj_id mapping (pass %d): %s, prompted %d/%d layers", static_cast<int>(st.run_idx),
               id_map_text(sam3_to_layer), static_cast<int>(st.prompted_in_batch.size()),
               static_cast<int>(st.batch_layers.size()));
    if (st.prompted_in_batch.empty()) {
        st._warn(tsy_text::tr(
            "{pass_label}: the tracker accepted none of the keyframe prompts in frames {start}-{end}, so there is "
            "nothing to propagate from and no masks were written. Check the keyframes in that range (text, box or "
            "mask), then press Track again.",
            PASS_LABEL_NOTE,
            Json{{"pass_label", batch_label}, {"start", st._disk(st.seg_start)}, {"end", st._disk(st.seg_end)}}));
        return false;
    }
    // Adds the position in the prompted list as a fallback id without touching real ones. With
    // layers 7 and 9 prompted and object 1 already mapped to 9, only 0 -> 7 is added.
    for (std::size_t i = 0; i < st.prompted_in_batch.size(); ++i)
        sam3_to_layer.try_emplace(static_cast<std::int64_t>(i), st.prompted_in_batch[i]);

    // Gathers the resume keys of the prompted layers from the whole clip, not only the window.
    // When two layers have one on the same frame, the later layer's direction stands.
    st.resume_directions_in_batch.clear();
    for (std::int64_t layer_id : st.prompted_in_batch) {
        for (const auto& item : st.session->iter_layer_keyframes(layer_id)) {
            if (!item.keyframe || !item.keyframe->is_resume_checkpoint) continue;
            const std::optional<std::string>& d = item.keyframe->resume_direction;
            // A one-way pass takes only keys of its own direction, and a key without a direction
            // does not match either. A bidirectional pass takes them all.
            if (st.run_direction != "bidirectional" && d != st.run_direction) continue;
            st.resume_directions_in_batch[item.frame_index] = d;
        }
    }
    // The planned anchor wins. Only a pass without one lets the prompted frames and resume keys
    // decide, which may also give none.
    if (st.run->anchor)
        propagation_anchor_frame = *st.run->anchor;
    else
        propagation_anchor_frame =
            select_propagation_anchor(st.prompt_frames_in_batch, st.resume_directions_in_batch, st.run_direction);
    // For the log only: resume keys on frames that took no prompt cannot be the anchor, and this
    // explains why one was passed over.
    const std::vector<std::int64_t> outside = st._resume_outside();
    if (!outside.empty()) {
        const std::set<std::int64_t> prompted(st.prompt_frames_in_batch.begin(), st.prompt_frames_in_batch.end());
        log().info("propagation anchor %s: ignored %d resume key(s) outside the prompted frames %s: %s",
                   none_or(propagation_anchor_frame), static_cast<int>(outside.size()),
                   int_list({prompted.begin(), prompted.end()}), int_list(outside));
    }
    log().info("SAM3 propagation: direction=%s, anchor=%s, range=%d-%d", st.run_direction,
               none_or(propagation_anchor_frame), st.seg_start, st.seg_end);
    return true;
}

void TrackCall::propagate_ranges() {
    progress::ProgressBar* track_bar = pass_bar();
    st.batch_propagated = !st.run_ranges.empty();
    batch_done = st._first_pass_work;
    // A copy, so the loop does not depend on st.run_ranges staying unchanged while callbacks work
    // on the state.
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = st.run_ranges;
    // The keys of what the propagation leaves in the in-flight folder, should the job die
    // before it publishes them.
    try {
        // Covers every object of the pass's layers, whether or not it took a prompt. After a
        // split, st.run holds only the kept layers. A failure here is logged and the track goes
        // on.
        std::map<std::int64_t, Json> keys;
        if (st.run)
            for (const promptbench::LayerPtr& layer : st.run->layers)
                if (layer)
                    for (const promptbench::ObjectPtr& meta : st.session->layer_instances(*layer))
                        keys[meta->sam3_obj_id] = st._record_keys(meta->sam3_obj_id);
        detail::note_inflight_keys(st._inflight_dir, keys);
    } catch (const std::exception& e) {
        log().warning("the record keys of pass %d were not noted; what a salvage finds of it counts as stale: %s",
                      static_cast<int>(st.run_idx), e.what());
    }
    for (const auto& [first, last] : ranges) {
        const std::int64_t range_work = detail::range_work(first, last);
        st.ctx->status(std::string(progress_texts::FOLLOWING_OBJECT));
        st.ctx->check_cancel();
        clients::TrackerCallbacks callbacks;
        if (track_bar) {
            // Maps the tracker's own count into this range's share of the section. With ranges
            // worth 100 and 50, the first fills 0-100 and the second 100-150.
            auto report = track_bar->as_section_callback({.offset = static_cast<double>(batch_done),
                                                          .span = static_cast<double>(range_work),
                                                          .report_frames = true});
            // Captures the reporter by value: it is local to this block, while the callback is
            // called later, during propagate.
            callbacks.on_progress = [report](std::int64_t current, std::int64_t total, const std::string& text) {
                report(static_cast<double>(current), static_cast<double>(total), text);
            };
            track_bar->set_in_section(static_cast<double>(batch_done),
                                      {.message = std::string(progress_texts::FOLLOWING_OBJECT), .timing_sample = false});
        }
        // Masks are handled one by one while propagate is still running, so those that arrived
        // before a stop or failure have already been passed on.
        callbacks.on_frame_mask = [this](const Json& record) { st._handle_frame_mask(record); };
        callbacks.check_cancel = [ctx = st.ctx] { ctx->check_cancel(); };
        callbacks.on_shortage = st.ctx->shortage_warning("SAM3");

        try {
            std::vector<std::int64_t> keep(approved_frames_in_batch.begin(), approved_frames_in_batch.end());
            // start_frame and end_frame bound the walk, and start_frame_index is the frame it sets
            // out from, or null when no anchor was found. Output goes to the in-flight folder, not
            // directly to the masks folder.
            Json params{{"session_id", vid_sid},
                        {"output_dir", st._inflight_dir.string()},
                        {"forward_only", _forward_only},
                        {"backward_only", _backward_only},
                        {"start_frame", first},
                        {"end_frame", last},
                        {"start_frame_index", propagation_anchor_frame ? Json(*propagation_anchor_frame) : Json(nullptr)},
                        {"keep_cond_frames", keep},
                        {"run_id", st.run_id},
                        {"vram_guard_enabled", options.vram_guard_enabled}};
            // Left out altogether when unset, rather than sent as null.
            if (options.vram_guard_min_free_gb) params["vram_guard_min_free_gb"] = *options.vram_guard_min_free_gb;
            const Json result = tracker->propagate(params, callbacks);
            detail::record_lost_frames(
                st.session->_track_lost_frames, result,
                [this](std::int64_t oid) -> std::optional<std::int64_t> { return st._layer_for_obj_id(oid); },
                st.start_frame);
            // Recorded before the partial answer is looked at. The throw further down would
            // otherwise lose these frames, and close_run could not stamp what was done before the
            // card ran short.
            const std::set<std::int64_t> walked = detail::walked_frames(result);
            st.run_walked.insert(walked.begin(), walked.end());
            warn_frames_not_sent(st, walked);
            if (result.is_object() && result.contains("partial") && values::truthy(result["partial"])) {
                // The card ran short: the session's stop record tells the restart where to
                // resume, and the run ends here.
                const Json stop = detail::stop_record_of(result, st.run_direction);
                // Stored before the throw because close_run reads it, to keep a stopped pass from
                // being shown as complete.
                st.session->_partial_track_stop = stop;
                const Json resume = stop.contains("resume_frame") ? stop["resume_frame"] : Json(nullptr);
                if (resume.is_null())
                    st._warn(std::string(progress_texts::CARD_FULL));
                else
                    st._warn(progress_texts::full_card_at(st._disk(values::to_int(resume))));
                // Thrown even when no resume frame is known; the stop record travels with the
                // exception. It passes through the handlers below unchanged.
                throw detail::SAM3RolloverRequested(stop);
            }
        } catch (const detail::SAM3RolloverRequested&) {
            // This and the cancellation handler stand ahead of the general one, so neither a
            // restart request nor a cancellation is reported to the user as a failed pass.
            throw;
        } catch (const JobCancelledError&) {
            throw;
        } catch (const std::exception& error) {
            // A failure while the job was being cancelled is the cancellation.
            if (st.ctx->is_cancelled()) st.ctx->check_cancel();
            st._warn(st.failed_pass_text(error));
            throw;
        }
        // Moves on only after a range has finished, so the next range's progress starts where this
        // one ended.
        batch_done += range_work;
        if (!st.ctx->is_cancelled() && track_bar)
            track_bar->set_in_section(static_cast<double>(batch_done),
                                      {.message = tsy_text::tr("{pass_label}: propagation complete", PASS_LABEL_NOTE,
                                                               Json{{"pass_label", batch_label}})});
    }
    // Reached only when no range threw; after a stop, cancellation or failure neither of these two
    // steps runs.
    st.note_fresh_layers();
    st.retire_newborns();
}

// ---- the close ----------------------------------------------------------------------------------

void TrackCall::close_run(std::exception_ptr body_error) {
    // The session is closed whatever the stamping does, and a stamping failure never takes
    // the place of what ended the body: a cancellation stays a cancellation, a restart
    // request a restart request.
    std::exception_ptr stamp_error;
    // The pass's own stamps below cover what is still waiting.
    st._unstamped.clear();
    st._unstamped_count = 0;
    try {
        // Runs for a failed body as well, so frames finished before the failure are still
        // recorded. For a pass that never propagated, the published and walked sets are empty.
        detail::stamp_walked_layers(st.run_published, st.masks_base_dir,
                                    {.keys_for = [this](std::int64_t oid) { return st._record_keys(oid); },
                                     .start_frame = st.start_frame,
                                     .walked = st.run_walked,
                                     .streamed = &st.run_streamed_frames_by_layer,
                                     .unpublished = st._failed_publishes,
                                     .writes = st._writes ? &*st._writes : nullptr,
                                     .owed_of = st._close_up_owed_of()});
    } catch (const std::exception& e) {
        log().error("track records of pass %d not stamped; its frames will be walked again: %s",
                    static_cast<int>(st.run_idx), e.what());
        // Kept only when the body ended well, so at most one of the two errors is ever set when
        // the method ends.
        if (!body_error) stamp_error = std::current_exception();
    }
    // Newborns not yet planned must be counted too, since they enter st.runs only at the next loop
    // head. At index 2 of 3 passes this is true, unless a newborn is waiting for a pass.
    const bool is_last_run = st.run_idx + 1 == st.runs.size() && st.newborn_unplanned.empty();
    try {
        st.ctx->status(std::string(progress_texts::TUCKING_MASKS));
        // A close that fails is only logged: the masks have been dealt with by now, and the
        // outcome of the pass still depends on the two stored errors.
        tracker->close_video_session(vid_sid, Json{{"cleanup_subset", is_last_run}, {"keep_frames", true}});
    } catch (const std::exception& e) {
        log().warning("%s", std::string("Session close failed (pass ") + std::to_string(st.run_idx) + "): " + e.what());
    }
    const std::optional<Json>& stop = st.session->_partial_track_stop;
    // A missing, null or empty record all mean that no early stop was noted.
    const bool stopped = stop && !stop->is_null() && !stop->empty();
    if (!st.ctx->is_cancelled() && !stopped) {
        if (auto* b = pass_bar())
            b->finish_section(tsy_text::tr("{pass_label} complete", PASS_LABEL_NOTE, Json{{"pass_label", batch_label}}));
    }
    // Comes after the stamping, the session close and the bar, so none of them is skipped when the
    // body failed.
    if (body_error) std::rethrow_exception(body_error);
    if (stamp_error) std::rethrow_exception(stamp_error);
}

}  // namespace tsy::masktrack
