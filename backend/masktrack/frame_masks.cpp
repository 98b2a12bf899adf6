// The handler of the masks a propagation streams: one frame_mask message at a time, on the
// thread the tracker client calls it on.
#include <algorithm>

#include "backend/base/clip/layer_crop.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/track_record.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_helpers.h"
#include "backend/masktrack/track_state.h"

namespace tsy::masktrack {

using detail::log;
using detail::optional_text;

namespace {

// Smallest box that covers both, with the near corner in the first two slots and the far corner in
// the last two. For example (0.1, 0.2, 0.3, 0.4) and (0.2, 0.1, 0.5, 0.3) give (0.1, 0.1, 0.5,
// 0.4).
NormBox widened(const NormBox& so_far, const NormBox& box) {
    return NormBox{std::min(so_far[0], box[0]), std::min(so_far[1], box[1]), std::max(so_far[2], box[2]),
                   std::max(so_far[3], box[3])};
}

// Published frames per record write while a propagation streams.
constexpr std::size_t STAMP_EVERY = 16;

}  // namespace

// Regroups the queued frames by layer, then writes one record per layer. The queue and its counter
// are emptied before the first write, so a layer whose write throws is not queued here again; the
// throw is caught inside the loop and the other layers still get theirs.
void TrackRunState::_stamp_published() {
    std::map<std::int64_t, track_record::ObjectFrames> by_layer;
    for (const auto& [key, frames] : _unstamped) by_layer[key.first][key.second] = frames;
    _unstamped.clear();
    _unstamped_count = 0;
    for (const auto& [layer_id, published] : by_layer) {
        try {
            track_record::record_walked(masks_base_dir / names::name("layer", layer_id), published,
                                        {.keys_for = [this](std::int64_t oid) { return _record_keys(oid); },
                                         .start_frame = start_frame,
                                         .owed = _close_up_owes(layer_id, published, {})});
        } catch (const std::exception& e) {
            log().warning("track record of layer %d not stamped yet; its frames are stamped when the pass closes, "
                          "or walked again: %s",
                          layer_id, e.what());
        }
    }
}

// Picks the frames a close-up pass still has to redo, by object. Nothing is owed when the plate
// size or the session is absent, or when the layer is unknown, a group, or has two or more
// instances. Those early returns also leave _owed_stamped untouched.
track_record::ObjectFrames TrackRunState::_close_up_owes(std::int64_t layer_id,
                                                         const track_record::ObjectFrames& published,
                                                         const track_record::ObjectFrames& empty, bool own) {
    track_record::ObjectFrames owed;
    if (!_close_up_plate || !session) return owed;
    const promptbench::LayerPtr layer = session->get_layer(layer_id);
    if (!layer || layer->is_group || session->layer_instances(layer).size() >= 2) return owed;
    const auto [plate_w, plate_h] = *_close_up_plate;
    // The limit is in pixels, as a share of the plate's shorter side. If the share were 0.25, a
    // 1920 by 1080 plate would give 270.
    const double limit =
        two_pass_track::entered_below(layer_crop::overscan()) * static_cast<double>(std::min(plate_w, plate_h));
    const auto boxes = _layer_bbox_frames.find(layer_id);
    const auto streamed = streamed_frames_by_layer.find(layer_id);
    // The box the close-up pass would judge the frame by: the one streamed for it (a frame
    // streamed without one holds no object), else the one of the layer's mask on disk (a
    // salvaged or replayed frame).
    auto is_small_or_boxless = [&](std::int64_t f) {
        // Holds the one frame being judged, or nothing; it is a map because the conversion to
        // pixels takes one.
        std::map<std::int64_t, NormBox> box;
        if (boxes != _layer_bbox_frames.end())
            if (auto it = boxes->second.find(f); it != boxes->second.end()) box[f] = it->second;
        // A frame that streamed without a box must not fall through to the disk lookup: its
        // missing box is already the answer, and it ends up owed as boxless.
        const bool seen = streamed != streamed_frames_by_layer.end() && streamed->second.count(f);
        if (box.empty() && !seen) box = _boxes_from_layer_masks(masks_base_dir, layer_id, start_frame, f, f);
        const auto pixels = layer_crop::norm_boxes_to_pixels(box, plate_w, plate_h);
        const auto b = pixels.find(f);
        if (b == pixels.end()) return true;
        // Both corners lie inside the box, hence the +1: columns 100 to 199 are 100 pixels wide.
        // The longer side decides, so a thin 300 by 20 box counts as 300, and a side exactly at
        // the limit is not small.
        const int side = std::max(b->second[2] - b->second[0] + 1, b->second[3] - b->second[1] + 1);
        return static_cast<double>(side) < limit;
    };
    // The box belongs to the layer, so two objects published on the same frame get the same
    // verdict. An object with no small frame gets no entry in the result.
    for (const auto& [obj_id, frames] : published)
        for (std::int64_t f : frames)
            if (is_small_or_boxless(f)) owed[obj_id].insert(f);
    // Frames passed in as empty are owed without looking at a box.
    for (const auto& [obj_id, frames] : empty) owed[obj_id].insert(frames.begin(), frames.end());
    // Only on request is the debt also remembered on the run, merged over the layer's objects, so
    // a caller that merely asks leaves the run unchanged.
    if (own)
        for (const auto& [obj_id, frames] : owed) _owed_stamped[layer_id].insert(frames.begin(), frames.end());
    return owed;
}

// Wraps _close_up_owes as a callback for code that stamps records elsewhere. The callback keeps a
// bare pointer to this run, so it must not be called after the run is gone; the own flag is copied
// into it.
track_record::OwedFrames TrackRunState::_close_up_owed_of(bool own) {
    return [this, own](std::int64_t layer_id, const track_record::ObjectFrames& published,
                       const track_record::ObjectFrames& empty) {
        return _close_up_owes(layer_id, published, empty, own);
    };
}

// Takes one message through fixed steps: note the confidence, widen the boxes, mark the frame as
// streamed, then either drop the mask or publish it, and finally pass it on to the context. The
// bookkeeping comes before the publish so that it holds however the publish ends.
void TrackRunState::_handle_frame_mask(const Json& data) {
    const Json& frame_value = json_fields::get_or_null(data, "frame_index");
    const Json& obj_value = json_fields::get_or_null(data, "obj_id");
    const Json& mask_b64 = json_fields::get_or_null(data, "mask_b64");
    // A message without a frame or a mask leaves no trace, not even its confidence.
    if (frame_value.is_null() || mask_b64.is_null()) return;
    // Confidence is collected before the object check, so a message without an object id still
    // counts. The key is the frame value as it arrived, not the integer made from it below.
    if (const Json& confidence = json_fields::get_or_null(data, "confidence"); !confidence.is_null())
        _confidence_map[frame_value].push_back(values::to_float(confidence));
    if (obj_value.is_null()) return;
    const std::int64_t obj_id = values::to_int(obj_value);
    const std::int64_t frame = values::to_int(frame_value);
    const std::int64_t layer_id = _layer_for_obj_id(obj_id);

    // Anything but a four-element array is ignored. The frame is then still marked as streamed but
    // may have no box, which _close_up_owes reads as holding no object.
    if (const Json& bbox = json_fields::get_or_null(data, "bbox"); bbox.is_array() && bbox.size() == 4) {
        const NormBox box{values::to_float(bbox[0]), values::to_float(bbox[1]), values::to_float(bbox[2]),
                          values::to_float(bbox[3])};
        // Two unions are kept: one over all the layer's frames, and one per frame that merges the
        // boxes of the layer's objects on it.
        auto acc = _layer_bbox_acc.find(layer_id);
        if (acc == _layer_bbox_acc.end())
            _layer_bbox_acc.emplace(layer_id, box);
        else
            acc->second = widened(acc->second, box);
        auto& frames = _layer_bbox_frames[layer_id];
        auto at = frames.find(frame);
        if (at == frames.end())
            frames.emplace(frame, box);
        else
            at->second = widened(at->second, box);
    }
    // Streamed even when dropped below: the frame was walked for the layer.
    streamed_frames_by_layer[layer_id].insert(frame);
    run_streamed_frames_by_layer[layer_id].insert(frame);

    const std::optional<std::string> support_name = optional_text(json_fields::get_or_null(data, "support_name"));
    // With a write filter set, a refused frame has its in-flight mask dropped and is neither
    // published nor emitted.
    if (_writes && !_writes->allows(layer_id, obj_id, frame)) {
        detail::drop_unwritten(_inflight_dir, obj_id, frame, support_name);
        // Leaves an entry for the instance even if it never publishes a frame; try_emplace does
        // not disturb frames already listed there.
        run_published.try_emplace(InstanceKey{layer_id, obj_id});
        return;
    }

    const std::pair<std::int64_t, std::int64_t> pending{layer_id, frame};
    const PromoteStreamedMaskOptions promote{.layer_id = layer_id,
                                             .member_obj_ids = _members_for_layer(layer_id),
                                             .start_frame = start_frame,
                                             .support_name = support_name,
                                             .support_digest = optional_text(json_fields::get_or_null(data, "support_digest"))};
    // Stays false when the promotion throws, so an exception and a plain refusal both end in the
    // failed set below.
    bool published = false;
    try {
        published = SegmentationMixin::_promote_streamed_mask(masks_base_dir, _inflight_dir, obj_id, frame, promote);
    } catch (const std::exception& e) {
        // The mask stays in the raw store or the flat folder; the frame is rebuilt from the
        // raw store later.
        log().warning("incremental publish raised for obj %s frame %s; queued for replay from _raw: %s",
                      values::str(obj_value), values::str(frame_value), e.what());
    }
    if (published) {
        _failed_publishes.erase(pending);
        run_published[InstanceKey{layer_id, obj_id}].insert(frame);
        // Stamped as the masks land, a few at a time: a job killed before its pass ends
        // leaves no frame that looks made from whatever keyframes the layer has next.
        _unstamped[InstanceKey{layer_id, obj_id}].insert(frame);
        // The count runs over all layers and objects together, so 16 publishes spread over three
        // layers trigger one write round. _stamp_published sets it back to zero.
        if (++_unstamped_count >= STAMP_EVERY) _stamp_published();
    } else {
        _failed_publishes.insert(pending);
    }
    // Emitted whether or not the publish succeeded, so listeners see the mask even while its file
    // waits for a replay.
    if (ctx) ctx->emit_frame_mask(frame, layer_id, mask_b64.is_string() ? mask_b64.get<std::string>() : values::str(mask_b64));
}

}  // namespace tsy::masktrack
