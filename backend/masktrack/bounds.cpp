// Layer bounds from the mask stream, the streamed frames of a job's passes, and the
// release of the frames the segmentation server keeps.
#include <utility>

#include "backend/base/core/logging.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack {

using detail::log;

// Turns boxes gathered from the mask stream into session state: a padded rectangle per layer goes
// to _track_layer_bboxes, the per-frame boxes to update_layer_crop_boxes. The returned map
// includes what came in as carry, so a rectangle handed back on the next call can only grow.
LayerBounds SegmentationMixin::_commit_layer_bounds(
    promptbench::Promptbench& session, const LayerBounds& bbox_acc,
    const std::map<std::int64_t, std::map<std::int64_t, layer_masks::NormBox>>& bbox_frames,
    const CommitBoundsOptions& options) {
    LayerBounds result = options.carry.value_or(LayerBounds{});
    // With nothing new the carry goes back as it came and the session stays untouched, even when
    // the carry holds boxes.
    if (bbox_acc.empty() && bbox_frames.empty()) return result;
    for (const auto& [layer_id, box] : bbox_acc) {
        layer_masks::NormBox padded = layer_masks::pad_norm_bbox(box);
        // A layer whose masks on disk were not all seen in this job's stream (or any layer
        // of a run that did not finish) keeps its previous rectangle inside the new box.
        bool widen = !options.masks_on_disk_by_layer.has_value();
        if (!widen) {
            std::int64_t streamed = 0;
            if (auto it = options.streamed_frames_by_layer.find(layer_id); it != options.streamed_frames_by_layer.end())
                streamed = static_cast<std::int64_t>(it->second.size());
            std::int64_t on_disk = 0;
            if (auto it = options.masks_on_disk_by_layer->find(layer_id); it != options.masks_on_disk_by_layer->end())
                on_disk = it->second;
            // With 80 frames streamed and 100 masks on disk the layer is widened; with 100 of each
            // it is not. A layer with no on-disk count gets 0 and is not widened either.
            widen = streamed < on_disk;
        }
        if (widen) {
            const promptbench::LayerPtr layer = session.get_layer(layer_id);
            // A union with the full frame would give the full frame whatever the new box is, so
            // that value is left out.
            if (layer && layer->constraint_bbox != layer_masks::FULL_FRAME_BBOX)
                padded = layer_masks::union_norm_bbox(padded, layer->constraint_bbox);
        }
        if (auto it = result.find(layer_id); it != result.end())
            it->second = layer_masks::union_norm_bbox(padded, it->second);
        else
            result.emplace(layer_id, padded);
    }
    if (!result.empty()) {
        // The whole set is replaced, so a layer in neither the stream nor the carry loses its
        // rectangle; an empty result keeps the old set.
        session._track_layer_bboxes.clear();
        for (const auto& [layer_id, box] : result)
            session._track_layer_bboxes.set(layer_id, Json::array({box[0], box[1], box[2], box[3]}));
    }
    for (const auto& [layer_id, boxes] : bbox_frames) session.update_layer_crop_boxes(layer_id, boxes);
    log().info("Layer bounds: %d layer bbox(es) and %d crop-box set(s) from the mask stream (%s)", bbox_acc.size(),
               bbox_frames.size(),
               options.masks_on_disk_by_layer ? "run finished"
                                              : "run did not finish -- merged with this job's earlier passes");
    return result;
}

std::map<std::int64_t, std::set<std::int64_t>> _job_streamed_frames(
    const std::map<std::int64_t, std::set<std::int64_t>>& this_call,
    const std::optional<std::map<std::int64_t, std::set<std::int64_t>>>& carried) {
    if (!carried || carried->empty()) return this_call;
    std::map<std::int64_t, std::set<std::int64_t>> merged = *carried;
    // Carried {1, 2} and streamed {2, 5} for one layer give {1, 2, 5}; a layer new in this call
    // gets its own entry.
    for (const auto& [layer_id, frames] : this_call) merged[layer_id].insert(frames.begin(), frames.end());
    return merged;
}

void SegmentationMixin::_release_kept_frames(clients::SAM3Tracker* tracker) {
    if (tracker == nullptr || !tracker->offers_release_frames()) return;
    try {
        tracker->release_frames();
    } catch (const std::exception& e) {
        // A failed release must not fail the caller, so the error ends here as a debug line.
        log().debug("SAM3 kept frames not released: %s", e.what());
    }
}

}  // namespace tsy::masktrack
