// The masks of the prompted frames after a propagation's walk: refined from the memory the
// walk built, or published as the prompt step stored them.
#include "backend/base/core/values.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace {

// Conditioning frames, those that carry a prompt, get their output masks here in one of two ways.
// _emit_stored_cond_frame_masks scales the masks already held in the tracker's entries, while
// _refine_cond_frame_masks runs the tracker again on each frame against the memory in the same
// output dictionary. Both walk the session's tracker states, keep to the optional frame bounds,
// and hand video-sized masks to _emit_video_res_frame_masks. Frame numbers stay in the session's
// own count throughout; frame_offset is passed along for the emission and added in the log lines.
bool in_range(std::int64_t f, const std::optional<std::int64_t>& start, const std::optional<std::int64_t>& end) {
    return !(start && f < *start) && !(end && f > *end);
}

// The list holds shared pointers of its own, so the states stay alive while a caller works through
// them. Null entries are dropped, and a session without a state list gives an empty result, which
// makes the callers' loops do nothing.
std::vector<std::shared_ptr<segmentation::TrackerState>> object_states(segmentation::InferenceState& state) {
    std::vector<std::shared_ptr<segmentation::TrackerState>> out;
    if (state.sam2_inference_states)
        for (const auto& s : *state.sam2_inference_states)
            if (s) out.push_back(s);
    return out;
}

}  // namespace

std::pair<std::set<std::int64_t>, std::set<std::int64_t>> SAM3Server::_emit_stored_cond_frame_masks(
    const Json& req_id, const std::optional<fs::path>& output_dir, segmentation::InferenceState* inf_state,
    std::int64_t frame_offset, std::optional<std::int64_t> start_frame, std::optional<std::int64_t> end_frame,
    const std::set<std::int64_t>* skip_frames, const std::string& support_run_id) {
    // The pair holds the frames and the object ids for which a mask went out. Frames are entered
    // without frame_offset, so they compare directly with skip_frames and the bounds.
    std::pair<std::set<std::int64_t>, std::set<std::int64_t>> result;
    const segmentation::Sam3VideoTrackingMultiplexDemo* tracker = nullptr;
    if (video_predictor && video_predictor->predictor && video_predictor->predictor->model &&
        video_predictor->predictor->model->tracker)
        tracker = video_predictor->predictor->model->tracker->model.get();
    if (tracker == nullptr || inf_state == nullptr) return result;
    const bool capture = module_state().settings.SUPPORT_CAPTURE && !support_run_id.empty();
    const auto geometry = _geometry_of_state(inf_state);
    for (const auto& state : object_states(*inf_state)) {
        for (const auto& [f, entry] : state->output_dict.cond_frame_outputs) {
            // Both bounds are inclusive and a missing one leaves its side open: with start 10 and
            // end 20, frames 10 and 20 are emitted and 21 is not.
            if ((skip_frames && skip_frames->count(f)) || !in_range(f, start_frame, end_frame)) continue;
            // The high-resolution mask is preferred and the plain one is the fallback; an entry
            // with neither is passed over.
            const torch::Tensor& masks = entry.pred_masks_high_res.defined() ? entry.pred_masks_high_res : entry.pred_masks;
            if (!masks.defined()) continue;
            torch::Tensor video_res;
            {
                c10::InferenceMode no_grad;
                video_res = tracker->_get_orig_video_res_output(*state, masks).second;
            }
            SupportRows rows;
            // Support rows are taken from the entry's pred_masks even when the picture came from
            // the high-resolution tensor. Without capture the rows stay empty.
            if (capture) rows = _support_rows_from_entry(*tracker, *state, entry.pred_masks, entry.object_score_logits);
            const std::set<std::int64_t> ids = _emit_video_res_frame_masks(req_id, output_dir, *tracker, *state, video_res,
                                                                           f, frame_offset, rows, support_run_id,
                                                                           geometry);
            // An empty id set means no mask was emitted, so the frame is not reported as done.
            if (ids.empty()) continue;
            result.first.insert(f);
            result.second.insert(ids.begin(), ids.end());
            debug("cond frame " + std::to_string(f + frame_offset) + ": emitted stored key mask");
        }
    }
    return result;
}

std::int64_t SAM3Server::_refine_cond_frame_masks(const Json& req_id, const std::optional<fs::path>& output_dir,
                                                  segmentation::InferenceState* inf_state, std::int64_t frame_offset,
                                                  std::optional<std::int64_t> start_frame,
                                                  std::optional<std::int64_t> end_frame,
                                                  std::set<std::int64_t>* emitted_frame_indices,
                                                  const std::string& support_run_id, const Json& keep_frames) {
    // The argument is checked before the model is looked at, so a wrong type raises TypeError even
    // when no video model is loaded. Null means that no frame is kept back.
    std::set<std::int64_t> keep;
    if (keep_frames.is_array())
        for (const Json& f : keep_frames) keep.insert(values::to_int(f));
    else if (!keep_frames.is_null())
        throw TypeError("keep_cond_frames must be a list of frame indices, not " + values::repr(keep_frames));
    if (!video_predictor || !video_predictor->predictor || !video_predictor->predictor->model ||
        !video_predictor->predictor->model->tracker || !video_predictor->predictor->model->tracker->model ||
        inf_state == nullptr)
        return 0;
    auto& model = *video_predictor->predictor->model;
    const auto& tracker = *model.tracker->model;
    const bool capture = module_state().settings.SUPPORT_CAPTURE && !support_run_id.empty();
    const auto geometry = _geometry_of_state(inf_state);
    // This counts object masks, not frames: one frame emitted for three objects adds 3.
    std::int64_t count = 0;
    // Shared by all states of this call: if two states are both prompted on frame 12, its backbone
    // features are prepared once and the tracker runs twice.
    std::set<std::int64_t> prepared;
    for (const auto& state : object_states(*inf_state)) {
        const auto& od = state->output_dict;
        // A re-run needs a prompted frame to refine and walked frames to draw memory from; a state
        // lacking either is skipped.
        if (od.cond_frame_outputs.empty() || od.non_cond_frame_outputs.empty()) continue;
        std::int64_t objects = 0;
        try {
            objects = tracker._get_obj_num(*state);
        } catch (const std::exception&) {
            // A state whose object count cannot be read is passed over, and the other states are
            // still refined.
            continue;
        }
        if (objects <= 0) continue;
        // The frame numbers are copied first because the run below is handed this same output
        // dictionary; looping over the map itself would break if an entry were removed meanwhile.
        std::vector<std::int64_t> frames;
        for (const auto& [f, entry] : od.cond_frame_outputs) frames.push_back(f);
        for (const std::int64_t f : frames) {
            if (!in_range(f, start_frame, end_frame) || keep.count(f)) continue;
            segmentation::Sam3VideoTrackingMultiplexDemo::SingleFrameInference refined;
            torch::Tensor video_res;
            {
                // The CPU engine computes in its own precision: only the gradient recording
                // is switched off.
                c10::InferenceMode no_grad;
                if (!prepared.count(f)) {
                    model._prepare_backbone_feats(*inf_state, f, false);
                    prepared.insert(f);
                }
                refined = tracker._run_single_frame_inference(*state, state->output_dict, f, objects, false, false, false);
                video_res = tracker._get_orig_video_res_output(*state, refined.pred_masks).second;
            }
            SupportRows rows;
            // The rows come from the refined output, not from the stored entry, so that they
            // describe the mask that is emitted.
            if (capture)
                rows = _support_rows_from_entry(tracker, *state, refined.current_out.pred_masks,
                                                refined.current_out.object_score_logits);
            const std::set<std::int64_t> ids = _emit_video_res_frame_masks(req_id, output_dir, tracker, *state, video_res,
                                                                           f, frame_offset, rows, support_run_id,
                                                                           geometry);
            if (ids.empty()) continue;
            count += static_cast<std::int64_t>(ids.size());
            // Frames are added to whatever the caller's set already holds, and only when a mask
            // went out.
            if (emitted_frame_indices) emitted_frame_indices->insert(f);
            debug("cond frame " + std::to_string(f + frame_offset) + ": mask re-run via memory path");
        }
    }
    return count;
}

}  // namespace tsy::maskserver
