#pragma once
// What the job dispatch calls on the service: the pipeline methods of its mixins and the
// few questions it asks of them. The service facade implements it by handing each call to
// the mixin that owns it; tests stand a recording double in its place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/service/pipeline_options.h"

namespace tsy::promptbench {
class Layer;
}

namespace tsy::service {

class PipelineCalls {
public:
    virtual ~PipelineCalls() = default;

    // --- Segmentation ------------------------------------------------------------------
    virtual std::int64_t track_segmentation_layers(const TrackSegmentationOptions& options) = 0;

    // --- Layer merge -------------------------------------------------------------------
    // Merges the layers into one for `purpose` and answers the merged layer's id (a value
    // that converts to an integer).
    virtual Json merge_layers(const ClipEntry& clip, Promptbench* session, const std::vector<std::int64_t>& layer_ids,
                              const std::string& purpose) = 0;

    // --- Matting -----------------------------------------------------------------------
    virtual void run_per_object_vuro_vared(const VuroVaredOptions& options) = 0;
    virtual void run_mematte(const MematteOptions& options) = 0;
    virtual void run_per_object_mematte(const PerObjectMematteOptions& options) = 0;
    // The MEMatte engine settings of a job: a new mapping with "model_variant",
    // "trimap_erode_px", "trimap_dilate_px", "max_internal_size" and "adaptive_trimap".
    virtual Json mematte_run_arguments(const Json& params) = 0;
    // The temporal-smoothing radius published for the layer's matte review; 0 for none.
    virtual std::int64_t published_smoothing(const ClipEntry& clip, const promptbench::Layer& layer) = 0;
    // Starts, in the background, the optical flow that smoothing the layers will read;
    // `radius` as the job stored it.
    virtual void start_smooth_flow(const ClipEntry& clip, Promptbench* session, const Json& selected_layer_ids,
                                   const Json& radius) = 0;
    virtual void drop_smooth_flow(const ClipEntry& clip) = 0;

    // --- Object removal, Edge Fix --------------------------------------------------------
    virtual void run_void_cleanup(const VoidCleanupOptions& options) = 0;
    // The run's folder.
    virtual std::filesystem::path run_edge_extend(const EdgeExtendOptions& options) = 0;

    // --- Keyer and matte review ----------------------------------------------------------
    virtual void run_dirarevovuz_first_pass(const DirarevoVuzFirstPassOptions& options) = 0;
    virtual void run_dirarevovuz(const DirarevoVuzOptions& options) = 0;
    virtual void run_matte_review(const MatteReviewOptions& options) = 0;
    // Further folders (clip-relative) that a MEMatte regenerate over a frame range snapshots
    // besides its outputs: those the strands mix of the review keeps.
    virtual std::vector<std::string> rollback_folders() = 0;
};

}  // namespace tsy::service
