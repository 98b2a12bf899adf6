/*
 * Turns one object's mask on one frame into a PNG file and a "frame_mask" message that carries the
 * same bytes, with an optional support sidecar holding the logits and score behind the mask.
 * Tracker output enters through _emit_video_res_frame_masks and ready-made batches through
 * make_publish_frame; both end in _publish_obj_mask. The sidecar's input is gathered from stored
 * frame outputs by _frame_support_sources, as rows keyed by object id. A sidecar that fails to
 * write is logged and left out of the message, while an error from writing the mask itself reaches
 * the caller.
 */
#include "cli/maskserver/publishing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_margin.h"
#include "backend/base/clip/mask_png.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/mask_tensors.h"
#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace detail {

// Packs three bytes into 24 bits and emits them as four 6-bit letters, padding a short tail with
// '='. The two bytes "Ma" (77, 97) give the indices 19, 22 and 4, so the result is "TWE=". Empty
// input gives an empty string.
std::string base64(const std::string& bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Counts started groups of three, so the division has to come before the multiplication: 4
    // bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for an input of fewer than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The step through unsigned char keeps a byte of 0x80 or above from being sign-extended
        // into the bits of its neighbours.
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // At most two bytes are left here. One byte fills two letters and two '=', two bytes fill
    // three letters and one '='.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string published_mask_name(std::int64_t obj_id, std::int64_t frame) {
    return names::name("obj", obj_id, {.frame = frame, .ext = "png"});
}

}  // namespace detail

// Works with two frame numbers: frame_idx finds the geometry of the session, orig_frame_idx goes
// into file names and the message. Without an output folder nothing is written and only the
// message goes out.
void SAM3Server::_publish_obj_mask(const Json& req_id, const PublishItem& item) {
    // The plate mask.
    static const SessionGeometry whole_plate;
    const SessionGeometry& geometry = item.geometry ? *item.geometry : whole_plate;
    // The digest in the sidecar, the PNG and the box are all taken from this one restored mask, so
    // they describe the same pixels.
    const cv::Mat plate = geometry._restore_to_plate(_denoise_mask(item.binary_mask), item.frame_idx);
    // The support sidecar, before the mask file.
    std::optional<std::pair<std::string, std::string>> support;
    if (item.support_src && item.output_dir && !item.output_dir->empty())
        support = _write_obj_support(*item.output_dir, item.obj_id, item.orig_frame_idx, item.frame_idx,
                                     *item.support_src, plate, item.support_run_id, geometry);
    // One PNG for the file and the message.
    const std::string bytes = mask_png::encode(plate);
    // The mask file, written under a unique temporary name made exclusively in the folder
    // and renamed into place: a link left at any name there is replaced, never written
    // through.
    if (item.output_dir && !item.output_dir->empty())
        held_folder::HeldFolder::open(*item.output_dir)
            .write_bytes(detail::published_mask_name(item.obj_id, item.orig_frame_idx), bytes);
    // The frame_mask message.
    Json message = Json::object();
    message["type"] = "frame_mask";
    message["frame_index"] = item.orig_frame_idx;
    message["obj_id"] = item.obj_id;
    message["mask_b64"] = detail::base64(bytes);
    // Both keys appear together or not at all; they are absent when no support was given or its
    // write failed.
    if (support) {
        message["support_name"] = support->first;
        message["support_digest"] = support->second;
    }
    if (item.confidence) message["confidence"] = values::round_to(*item.confidence, 4);
    // The key is left out when the mask yields no box.
    if (const auto box = _mask_norm_bbox(plate)) message["bbox"] = Json::array({(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
    _respond(req_id, std::move(message));
}

// The callable owns its copy of the request id but holds the server by reference, so the server
// must outlive it. Items go out in batch order, and an exception from one ends the batch.
std::function<void(PublishBatch&)> make_publish_frame(SAM3Server& server, Json req_id) {
    return [&server, req_id = std::move(req_id)](PublishBatch& items) {
        for (const PublishItem& item : items) server._publish_obj_mask(req_id, item);
    };
}

// Cuts each object's plane at zero, publishes it and returns the ids that went out. The position
// in video_res_masks is the object index that the tracker maps to an id.
std::set<std::int64_t> SAM3Server::_emit_video_res_frame_masks(const Json& req_id,
                                                              const std::optional<fs::path>& output_dir,
                                                              const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                                              const segmentation::TrackerState& sam2_state,
                                                              const at::Tensor& video_res_masks, std::int64_t frame_idx,
                                                              std::int64_t frame_offset,
                                                              const SupportRows& support_sources,
                                                              const std::string& support_run_id,
                                                              std::shared_ptr<const SessionGeometry> geometry) {
    std::set<std::int64_t> published;
    std::int64_t count = 0;
    // A state whose objects can't be counted is treated as having nothing to publish.
    try {
        count = tracker._get_obj_num(sam2_state);
    } catch (const std::exception&) {
        return published;
    }
    // With frame_idx 5 and an offset of 100, the file and the message say 105 while the geometry
    // is still looked up under 5.
    const std::int64_t orig = frame_idx + frame_offset;
    // The smaller of the two counts keeps p valid both as a mask row and as an object index; an
    // undefined tensor counts as zero rows.
    const std::int64_t n = std::min<std::int64_t>(video_res_masks.defined() ? video_res_masks.size(0) : 0, count);
    for (std::int64_t p = 0; p < n; ++p) {
        const std::int64_t id = tracker._obj_idx_to_id(sam2_state, p);
        torch::Tensor mask = video_res_masks[p];
        // Strips leading axes of length one, so 1 x H x W becomes H x W. A longer axis is refused
        // rather than silently reduced to its first plane.
        while (mask.dim() > 2) {
            if (mask.size(0) != 1) throw ValueError("a mask of the tracker has more than one plane");
            mask = mask[0];
        }
        // The matrix below borrows this memory and is given no row stride, so the tensor must be
        // contiguous, on the CPU, and alive until the comparison is done.
        const torch::Tensor host = mask.to(torch::kCPU, torch::kFloat).contiguous();
        const cv::Mat values(static_cast<int>(host.size(0)), static_cast<int>(host.size(1)), CV_32F,
                             const_cast<float*>(host.data_ptr<float>()));
        // The comparison allocates its own matrix, so the result no longer depends on the tensor.
        // A value of exactly 0 counts as outside.
        cv::Mat binary = (values > 0.0f);  // 255 inside, 0 elsewhere
        PublishItem item;
        item.output_dir = output_dir;
        item.obj_id = id;
        item.frame_idx = frame_idx;
        item.orig_frame_idx = orig;
        item.binary_mask = binary;
        item.support_run_id = support_run_id;
        item.geometry = geometry;
        // An object without a support row is still published, just without a sidecar.
        if (!support_sources.empty() && output_dir && !output_dir->empty())
            if (auto it = support_sources.find(id); it != support_sources.end()) item.support_src = it->second;
        _publish_obj_mask(req_id, item);
        published.insert(id);
    }
    return published;
}

namespace {

// The rows of one frame entry of `sam2_state`, whichever kind of state holds the objects.
template <class State>
SupportRows rows_from_entry(const segmentation::Sam3VideoTrackingMultiplexDemo& tracker, const State& sam2_state,
                            const at::Tensor& pred_masks, const at::Tensor& scores) {
    // Stays empty when the entry has no masks or no scores, which callers see as no support for
    // the frame.
    SupportRows rows;
    if (!pred_masks.defined() || !scores.defined()) return rows;
    torch::Tensor masks = pred_masks.detach().to(torch::kCPU, torch::kFloat).contiguous();
    // Drops the axis after the object axis, for example 3 x 1 x H x W to 3 x H x W.
    while (masks.dim() > 3) {
        if (masks.size(1) != 1) throw ValueError("support capture: a mask axis to drop is longer than one");
        masks = masks.squeeze(1);
    }
    // A lone H x W mask becomes a batch of one, so the row count below holds for it too.
    if (masks.dim() == 2) masks = masks.unsqueeze(0);
    const torch::Tensor flat_scores = scores.detach().to(torch::kCPU, torch::kFloat).contiguous().view({-1});
    std::int64_t count = 0;
    try {
        count = tracker._get_obj_num(sam2_state);
    } catch (const std::exception&) {
        return rows;
    }
    const std::int64_t n_masks = masks.dim() == 3 ? masks.size(0) : 0;
    const std::int64_t n_scores = flat_scores.numel();
    // Masks, scores and ids are paired by position alone. With 3 masks but 2 objects there is no
    // telling which row belongs to whom, so the whole frame is dropped instead of risking a wrong
    // pairing.
    if (n_masks != count || n_scores != n_masks) {
        debug("support capture: rows and ids disagree (" + std::to_string(n_masks) + " masks, " +
              std::to_string(n_scores) + " scores, " + std::to_string(count) + " objects) -- skipping the frame");
        return rows;
    }
    for (std::int64_t i = 0; i < n_masks; ++i) {
        std::int64_t id = 0;
        try {
            id = tracker._obj_idx_to_id(sam2_state, i);
        } catch (const std::exception&) {
            // Only this object is lost; the others keep their own index, so their pairing is
            // unaffected.
            continue;
        }
        rows[id] = SupportRow{_as_host_array(masks[i]).values, static_cast<double>(flat_scores[i].item<float>())};
    }
    return rows;
}

// The entry of `frame_idx` in an output map: a prompted frame's before a propagated one.
const segmentation::FrameOutput* entry_of(const segmentation::OutputDict& outputs, std::int64_t frame_idx) {
    // The pointer refers into the map itself and is valid only as long as the entry stays there.
    // Null means neither map has the frame.
    if (auto it = outputs.cond_frame_outputs.find(frame_idx); it != outputs.cond_frame_outputs.end()) return &it->second;
    if (auto it = outputs.non_cond_frame_outputs.find(frame_idx); it != outputs.non_cond_frame_outputs.end())
        return &it->second;
    return nullptr;
}

}  // namespace

// This overload and the next differ only in the type of state and share the template above.
SupportRows SAM3Server::_support_rows_from_entry(const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                                 const segmentation::TrackerState& sam2_state,
                                                 const at::Tensor& pred_masks, const at::Tensor& scores) {
    return rows_from_entry(tracker, sam2_state, pred_masks, scores);
}

SupportRows SAM3Server::_support_rows_from_entry(const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                                 const segmentation::InferenceState& sam2_state,
                                                 const at::Tensor& pred_masks, const at::Tensor& scores) {
    return rows_from_entry(tracker, sam2_state, pred_masks, scores);
}

// Collects the rows of one frame across the per-object states, or from inf_state itself when it
// has none. Returns no rows if a link in the predictor chain is missing or the state is null.
SupportRows SAM3Server::_frame_support_sources(segmentation::InferenceState* inf_state, std::int64_t frame_idx) {
    SupportRows rows;
    if (!video_predictor || !video_predictor->predictor || !video_predictor->predictor->model ||
        !video_predictor->predictor->model->tracker || !video_predictor->predictor->model->tracker->model)
        return rows;
    if (inf_state == nullptr) return rows;
    const auto& tracker = *video_predictor->predictor->model->tracker->model;
    const bool has_object_states = inf_state->sam2_inference_states && !inf_state->sam2_inference_states->empty();
    if (!has_object_states) {
        // A state that keeps its objects' outputs in its own map is the one state.
        if (const auto* entry = entry_of(inf_state->output_dict, frame_idx))
            rows = _support_rows_from_entry(tracker, *inf_state, entry->pred_masks, entry->object_score_logits);
        return rows;
    }
    for (const auto& state : *inf_state->sam2_inference_states) {
        if (!state) continue;
        const segmentation::FrameOutput* entry = entry_of(state->output_dict, frame_idx);
        if (entry == nullptr) continue;
        // The returned map lives until the loop ends, so its rows can be moved out. If two states
        // hold the same id, the later one wins.
        for (auto& [id, row] : _support_rows_from_entry(tracker, *state, entry->pred_masks, entry->object_score_logits))
            rows[id] = std::move(row);
    }
    return rows;
}

// Returns the sidecar's name and the mask digest, or nothing after a failure, so that a lost
// sidecar doesn't stop the mask from being published. The crop is looked up by local_frame_idx,
// while the file is named by emit_frame.
std::optional<std::pair<std::string, std::string>> SAM3Server::_write_obj_support(
    const fs::path& output_dir, std::int64_t obj_id, std::int64_t emit_frame, std::int64_t local_frame_idx,
    const SupportRow& source, const cv::Mat& binary_mask, const std::string& run_id, const SessionGeometry& g) {
    try {
        if (binary_mask.dims != 2) throw ValueError("the published mask is not a plane");
        const int plate_w = binary_mask.cols;
        const int plate_h = binary_mask.rows;
        Margin margin = g.FRAME_MARGIN;
        std::optional<std::array<int, 4>> window;
        cv::Size session;
        // Window, session size and margin are replaced together, and only if this frame has a crop
        // window; otherwise the whole plate is used below.
        if (g.CROP_WINDOWS && g.CROP_PLATE_SIZE) {
            if (auto it = g.CROP_WINDOWS->find(local_frame_idx); it != g.CROP_WINDOWS->end()) {
                window = std::array<int, 4>{it->second.x0, it->second.y0, it->second.x1, it->second.y1};
                session = g.CROP_INPUT && !g.CROP_INPUT->empty() ? *g.CROP_INPUT : cv::Size(plate_w, plate_h);
                margin = g._crop_margin(local_frame_idx);
            }
        }
        if (!window) {
            // The corners are inclusive: a 1920 x 1080 plate gives 0, 0, 1919, 1079.
            window = std::array<int, 4>{0, 0, plate_w - 1, plate_h - 1};
            session = g.FRAME_MARGIN.padded_size(plate_w, plate_h);
        }
        support_io::ObjFrameRecord record;
        record.digest = support_io::mask_digest(binary_mask);
        const cv::Mat cut = frame_margin::grid_cut(source.logits, margin);
        cv::Mat half;
        // Stored as 16-bit floats, which halves the size of 32-bit logits at the cost of
        // precision.
        cut.convertTo(half, CV_16F);
        record.object_score = source.score;
        record.window = *window;
        record.plate_size = {plate_w, plate_h};
        record.session_size = {session.width, session.height};
        record.run_id = run_id;
        const auto sides = margin.values();
        // Records only which sides have a margin, not how wide it is: 0, 12, 0, 12 becomes false,
        // true, false, true.
        record.margin_sides = {sides[0] != 0, sides[1] != 0, sides[2] != 0, sides[3] != 0};
        const std::string name =
            support_io::write_obj_frame(output_dir / support_io::TRANSPORT_SUBDIR, obj_id, emit_frame, half, record);
        return std::make_pair(name, record.digest);
    } catch (const std::exception& e) {
        // The type only labels the log line; every standard exception is handled the same way.
        const Error* ours = dynamic_cast<const Error*>(&e);
        const std::string type = ours ? ours->type_name()
                                      : dynamic_cast<const std::system_error*>(&e) ? "OSError" : "Exception";
        debug("support capture failed for obj " + std::to_string(obj_id) + " frame " + std::to_string(emit_frame) +
              ": " + type + ": " + e.what());
        return std::nullopt;
    }
}

// Lists the state's own output map first, then those of its per-object states, skipping null ones.
// The pointers are borrowed, so they must not outlive the states.
std::vector<segmentation::OutputDict*> _iter_tracking_output_dicts(segmentation::InferenceState* inference_state) {
    std::vector<segmentation::OutputDict*> out;
    if (inference_state == nullptr) return out;
    std::vector<segmentation::OutputDict*> candidates{&inference_state->output_dict};
    if (inference_state->sam2_inference_states)
        for (const auto& t : *inference_state->sam2_inference_states)
            if (t) candidates.push_back(&t->output_dict);
    // A state listed twice would otherwise have its map visited twice. The linear search keeps
    // first-seen order, which a set of pointers would lose.
    for (auto* c : candidates)
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

}  // namespace tsy::maskserver
