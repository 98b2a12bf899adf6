#pragma once
// The mixins of the service facade, in the facade's base order. Each pipeline mixin
// derives `virtual public WeightbookMixin`, so that it reaches the engines, the GPU lock
// and the inference session through the residency of the same object; its public pipeline
// calls open a pins_resident_model guard first.
//
// SegmentationMixin is the tracking library's, MattingPipelinesMixin the matting library's.
// EdgeExtendPipelineMixin runs the Edge Fix run, which takes no GPU lock and no
// inference session. FrameHelpersMixin, LayerMergeMixin,
// DirarevoVuzPipelineMixin, MatteReviewPipelineMixin and AccelerationPipelineMixin belong
// to the application beyond this back end; their calls refuse with a text that says so.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/alphaflow/mixin.h"
#include "backend/base/core/json.h"
#include "backend/holefill/holefill.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_call.h"
#include "backend/service/pipeline_options.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::promptbench {
class Layer;
}

namespace tsy::service {

using weightbook::WeightbookMixin;

class FrameHelpersMixin {};

// The segmentation track and the interactive segmentation calls: the mixin of the
// tracking library.
using masktrack::SegmentationMixin;

namespace detail {
// The track's options for the keywords the job dispatch passes; the rest keep the track's
// defaults (its memory guard on, no private carry-over of a fresh job).
masktrack::TrackOptions track_options_of(const TrackSegmentationOptions& options);
}  // namespace detail

class LayerMergeMixin {
public:
    Json merge_layers(const ClipEntry& clip, Promptbench* session, const std::vector<std::int64_t>& layer_ids,
                      const std::string& purpose);
};

// The matting runs: the mixin of the matting library.
using alphaflow::MattingPipelinesMixin;

namespace detail {
// The clip record the dispatch hands a matting run: the job's own, which the run updates
// with its alpha asset. Refuses a call without one.
ClipEntry& job_clip(const ClipEntry* clip, const char* call);
// The matting runs' options for the values the job dispatch passes.
alphaflow::MematteRunOptions mematte_options_of(const MematteOptions& options);
alphaflow::PerObjectMematteRunOptions per_object_mematte_options_of(const PerObjectMematteOptions& options);
// The Vuro Vared run through its entry: the service by position, the thirteen by name.
std::int64_t run_vuro_vared_entry(MattingPipelinesMixin& service, const VuroVaredOptions& options);
}  // namespace detail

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
