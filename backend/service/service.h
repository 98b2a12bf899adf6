#pragma once
// The back-end service facade: the one object through which the user interface, the GPU
// worker and the farm task code reach every pipeline. It is built from the mixins in a
// fixed base order and has no behaviour of its own beyond composition: its state is that
// of its mixins, and making it runs the residency mixin's constructor alone (the other
// mixins need no construction step). It implements the job dispatch's PipelineCalls by
// handing each call to the mixin that owns it.
#include <filesystem>
#include <optional>

#include "backend/alphaflow/mematte/mematte_params.h"
#include "backend/alphaflow/trimap/smoothing.h"
#include "backend/holefill/removal_layers.h"
#include "backend/promptbench/layer.h"
#include "backend/promptbench/session.h"
#include "backend/service/mixins.h"
#include "backend/service/output_config.h"
#include "backend/service/pipeline_calls.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::service {

using shotmemo::Shotmemo;
using ActiveModel = weightbook::detail::ActiveModel;

// The back end's process start-up: switches on the image library's OpenEXR codec
// (OPENCV_IO_ENABLE_OPENEXR=1, replacing any value) and makes the service logger. Call it
// first in main, before any thread starts; later calls do nothing.
void start_up();

// The installation's base folder: the folder of the program in a packaged build, otherwise
// the folder that holds the `backend` folder.
const std::filesystem::path& BASE_DIR();

class RuzevuzidService : virtual public WeightbookMixin,
                         public FrameHelpersMixin,
                         public SegmentationMixin,
                         public LayerMergeMixin,
                         public MattingPipelinesMixin,
                         public InpaintingPipelinesMixin,
                         public EdgeExtendPipelineMixin,
                         public DirarevoVuzPipelineMixin,
                         public MatteReviewPipelineMixin,
                         public AccelerationPipelineMixin,
                         public PipelineCalls {
public:
    RuzevuzidService() = default;

    // The track's own call stays reachable beside the dispatch's: a restart calls it again.
    using SegmentationMixin::track_segmentation_layers;
    std::int64_t track_segmentation_layers(const TrackSegmentationOptions& options) override {
        return SegmentationMixin::track_segmentation_layers(detail::track_options_of(options));
    }
    Json merge_layers(const ClipEntry& clip, Promptbench* session, const std::vector<std::int64_t>& layer_ids,
                      const std::string& purpose) override {
        return LayerMergeMixin::merge_layers(clip, session, layer_ids, purpose);
    }
    // The dispatch's calls reach the matting runs as the mixin takes them; each run holds
    // its inference session for its whole length. The counts the runs answer are the
    // dispatch's to drop.
    using MattingPipelinesMixin::run_mematte;
    using MattingPipelinesMixin::run_per_object_mematte;
    using MattingPipelinesMixin::run_per_object_vuro_vared;
    void run_per_object_vuro_vared(const VuroVaredOptions& options) override {
        detail::run_vuro_vared_entry(*this, options);
    }
    void run_mematte(const MematteOptions& options) override {
        MattingPipelinesMixin::run_mematte(detail::job_clip(options.clip, "run_mematte"),
                                           detail::mematte_options_of(options));
    }
    void run_per_object_mematte(const PerObjectMematteOptions& options) override {
        MattingPipelinesMixin::run_per_object_mematte(detail::job_clip(options.clip, "run_per_object_mematte"),
                                                      options.session, detail::per_object_mematte_options_of(options));
    }
    Json mematte_run_arguments(const Json& params) override { return alphaflow::mematte_run_arguments(params); }
    std::int64_t published_smoothing(const ClipEntry& clip, const promptbench::Layer& layer) override {
        return alphaflow::published_smoothing(clip, layer);
    }
    void start_smooth_flow(const ClipEntry& clip, Promptbench* session, const Json& selected_layer_ids,
                           const Json& radius) override {
        MattingPipelinesMixin::start_smooth_flow(
            clip, session, selected_layer_ids.is_null() ? std::optional<Json>() : std::optional<Json>(selected_layer_ids),
            radius);
    }
    void drop_smooth_flow(const ClipEntry& clip) override { MattingPipelinesMixin::drop_smooth_flow(clip); }
    void run_void_cleanup(const VoidCleanupOptions& options) override {
        // The run reads its layers as plain values, copied from the session as it stands now.
        std::optional<holefill::RemovalSession> layers;
        if (options.session) layers = holefill::removal_session_of(*options.session);
        InpaintingPipelinesMixin::run_void_cleanup(holefill::bind_run_void_cleanup(
            options.clip, options.ctx, layers ? &*layers : nullptr, options.layer_id, options.source_layer_ids,
            options.prompt, options.settings));
    }
    std::filesystem::path run_edge_extend(const EdgeExtendOptions& options) override {
        return EdgeExtendPipelineMixin::run_edge_extend(options);
    }
    void run_dirarevovuz_first_pass(const DirarevoVuzFirstPassOptions& options) override {
        DirarevoVuzPipelineMixin::run_dirarevovuz_first_pass(options);
    }
    void run_dirarevovuz(const DirarevoVuzOptions& options) override {
        DirarevoVuzPipelineMixin::run_dirarevovuz(options);
    }
    void run_matte_review(const MatteReviewOptions& options) override {
        MatteReviewPipelineMixin::run_matte_review(options);
    }
    std::vector<std::string> rollback_folders() override { return MatteReviewPipelineMixin::rollback_folders(); }
};

}  // namespace tsy::service
