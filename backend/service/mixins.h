#pragma once
// The mixins of the service facade, in the facade's base order. Each pipeline mixin
// derives `virtual public WeightbookMixin`, so that it reaches the engines, the GPU lock
// and the inference session through the residency of the same object; its public pipeline
// calls open a pins_resident_model guard first.
//
// The pipelines behind SegmentationMixin and MattingPipelinesMixin are not built yet:
// each of their calls fails with a NotImplementedError that names the pipeline.
// EdgeExtendPipelineMixin runs the Edge Fix run, which takes no GPU lock and no
// inference session. FrameHelpersMixin, LayerMergeMixin,
// DirarevoVuzPipelineMixin, MatteReviewPipelineMixin and AccelerationPipelineMixin belong
// to the application beyond this back end; their calls refuse with a text that says so.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/holefill/holefill.h"
#include "backend/service/pipeline_options.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::promptbench {
class Layer;
}

namespace tsy::service {

using weightbook::WeightbookMixin;

class FrameHelpersMixin {};

class SegmentationMixin : virtual public WeightbookMixin {
public:
    std::int64_t track_segmentation_layers(const TrackSegmentationOptions& options);
};

class LayerMergeMixin {
public:
    Json merge_layers(const ClipEntry& clip, Promptbench* session, const std::vector<std::int64_t>& layer_ids,
                      const std::string& purpose);
};

class MattingPipelinesMixin : virtual public WeightbookMixin {
public:
    void run_per_object_vuro_vared(const VuroVaredOptions& options);
    void run_mematte(const MematteOptions& options);
    void run_per_object_mematte(const PerObjectMematteOptions& options);
    Json mematte_run_arguments(const Json& params);
    std::int64_t published_smoothing(const ClipEntry& clip, const promptbench::Layer& layer);
    void start_smooth_flow(const ClipEntry& clip, Promptbench* session, const Json& selected_layer_ids,
                           const Json& radius);
    void drop_smooth_flow(const ClipEntry& clip);
};

// Object removal: the mixin of the object-removal library.
using holefill::InpaintingPipelinesMixin;

class EdgeExtendPipelineMixin : virtual public WeightbookMixin {
public:
    std::filesystem::path run_edge_extend(const EdgeExtendOptions& options);
};

class DirarevoVuzPipelineMixin {
public:
    void run_dirarevovuz_first_pass(const DirarevoVuzFirstPassOptions& options);
    void run_dirarevovuz(const DirarevoVuzOptions& options);
};

class MatteReviewPipelineMixin {
public:
    void run_matte_review(const MatteReviewOptions& options);
    // The strands mix keeps no folders of its own in this back end: nothing more to snapshot.
    std::vector<std::string> rollback_folders() { return {}; }
};

class AccelerationPipelineMixin {};

}  // namespace tsy::service
